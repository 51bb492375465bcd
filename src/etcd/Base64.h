// Base64, as etcd's JSON gateway carries keys and values: plain functions
// over OpenSSL's block coder. No state, no locks.
#ifndef LORV_BASE64_H
#define LORV_BASE64_H

#include <optional>
#include <string>

namespace lorv {

std::string base64Encode(const std::string& bytes);
// nullopt when text is not canonical padded base64 (length not a multiple
// of four, a character outside the alphabet, padding other than at the end).
std::optional<std::string> base64Decode(const std::string& text);

}  // namespace lorv

#endif  // LORV_BASE64_H
