// The engine loop: a 20 ms frame clock, the inbox, the periodic tasks and the shell watch.
#pragma once

#include "control/buzon.h"
#include "motor/motor.h"
#include "motor/opciones.h"

namespace motor {

// Runs until the run ends; returns its exit status.
int bucle(Motor& motor, control::Receptor& buzon, const Opciones& opciones);

// KESPKESP_SUSPENSION_FALLIDA_S as a number of seconds; 60 when unset or malformed.
std::uint64_t suspension_fallida_s(const char* valor);

}  // namespace motor
