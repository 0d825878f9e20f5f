#pragma once

#include <string>
#include <string_view>

namespace photoservice {

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits. Tokens are kept only in this form.
std::string sha256Hex(std::string_view data);

} // namespace photoservice
