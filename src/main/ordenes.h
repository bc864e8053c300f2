// The commands the dispatcher hands over to, once their options are checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "comun/json.h"
#include "motor/opciones.h"

namespace principal {

int orden_grabar(motor::Opciones opciones);
int orden_sellar(const std::filesystem::path& carpeta);
int orden_capacidades(bool simulada);
int orden_permisos();
int orden_dispositivos();
int orden_codigo(const std::string& contenido);
int orden_suspender(std::uint32_t pid, std::uint64_t ms);

// Writes one compact JSON line on standard output.
void imprimir(const comun::Json& valor);

}  // namespace principal
