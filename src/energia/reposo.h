// Keeping the machine from idling to sleep while the engine loop runs.
#pragma once

namespace energia::so {

// true takes the sleep-prevention assertion if none is held; false releases a held one.
void impedir_reposo(bool impedir);

}  // namespace energia::so
