// The machine's debug log: what DbgPrint printed and every bug check, one line
// per entry, kept in memory for tests (bounded; the oldest lines go first).
#pragma once

#include <simkm/machineonly.h>

#include <string>
#include <string_view>
#include <vector>

namespace simkm::debuglog {

std::vector<std::string> Lines();
bool Contains(std::string_view text);
size_t Count(std::string_view text);  // lines that contain text
void Clear();
void Append(std::string_view line);  // for the machine's own components
void SetEcho(bool toStandardError);

}  // namespace simkm::debuglog
