// The handshake: the first line of a connection must carry the shared secret. The secret is
// never logged, stored or echoed; the comparison takes the same time wherever the offer differs.
#pragma once

#include <string>
#include <string_view>

namespace control {

// The secret a first line offers: its member "hola" when the line is a JSON object and that member
// is a string; the empty text otherwise (also when the line is not JSON).
std::string secreto_ofrecido(std::string_view linea);

// True when `ofrecido` has the length of `secreto` and every byte matches. Every byte of the
// secret is examined whatever the offer, so timing tells nothing about where they differ.
bool secreto_coincide(std::string_view ofrecido, std::string_view secreto);

}  // namespace control
