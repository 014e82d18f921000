// Trust in a firmware file: its SHA-256 as stored, and detached signatures
// in minisign's format checked against the keys an installation trusts.
// Pure functions over bytes and files, on libsodium; no toolkit, no device.
#pragma once

#include <cstddef>
#include <string>

// 64 lowercase hexadecimal digits of the SHA-256 of `size` bytes.
std::string kpSha256Hex(const unsigned char* bytes, size_t size);
