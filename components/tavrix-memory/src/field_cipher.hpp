#pragma once

#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"
#include "tavrix/memory/memory_error.hpp"

namespace tavrix::memory {

// ChaCha20-Poly1305 (RFC 8439) of one text field with empty associated data: the ciphertext with
// the 16-byte tag appended. Crypto for a text at or beyond the RFC's length limit or a failing
// primitive.
MemoryResult<base::Bytes> seal_field(base::ByteView key, base::ByteView nonce,
                                     std::string_view text);

// The inverse of seal_field. Crypto for a nonce that is not 12 bytes, a sealed text shorter than
// the tag, a tag that does not verify or a plaintext that is not UTF-8; nothing partial is
// returned.
MemoryResult<std::string> open_field(base::ByteView key, base::ByteView nonce,
                                     base::ByteView sealed);

}  // namespace tavrix::memory
