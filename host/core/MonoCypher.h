#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/ByteBufferView.h"

#include <array>
#include <optional>
#include <string_view>

namespace Ostrelan::Cryptography
{
	/// A 32-byte key of the resource cipher.
	using Key = std::array<unsigned char, 32>;
	/// A 24-byte nonce of the resource cipher.
	using Nonce = std::array<unsigned char, 24>;

	/// The key written as exactly 64 hexadecimal digits (either case), as the build passes it in the
	/// compile definition OSTRELAN_RESOURCE_KEY_HEX. Throws std::invalid_argument on any other text.
	Key parseKeyHex(std::string_view hex);

	/// Authenticated encryption of resources with XChaCha20-Poly1305. An enciphered blob is the
	/// 24-byte nonce followed by the ciphertext and the 16-byte authentication tag, so it is 40
	/// bytes longer than the plain text.
	class MonoCypher
	{
	public:
		static constexpr size_t nonceSize = 24;
		static constexpr size_t tagSize = 16;

		/// The plain bytes, or nothing when the blob is too short, was altered, or was enciphered
		/// with another key.
		static std::optional<ByteBuffer> decrypt(const ByteBufferView& enciphered, const Key& key);

		/// Enciphers with a fresh random nonce.
		static ByteBuffer encrypt(const ByteBufferView& plain, const Key& key);
		/// Enciphers with the given nonce, for reproducible builds. A nonce must never be used with
		/// one key for two different plain texts.
		static ByteBuffer encrypt(const ByteBufferView& plain, const Key& key, const Nonce& nonce);
	};
}
