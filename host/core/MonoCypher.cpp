/*
 * Enciphers and deciphers resource bytes with libsodium and reads keys from hexadecimal text. Both
 * directions share one layout, nonce first, then ciphertext with its tag, so a change to it must
 * be made in encrypt and decrypt together. Each public cipher call first makes sure that the
 * library is initialised.
 */
#include "host/core/MonoCypher.h"

#include "host/core/String.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace Ostrelan::Cryptography
{
	// The header states these sizes without including sodium; a mismatch with the library stops
	// the build here.
	static_assert(MonoCypher::nonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
	static_assert(MonoCypher::tagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
	static_assert(sizeof(Key) == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

	namespace
	{
		void ensureSodium()
		{
			// The static runs sodium_init once, even with several threads. It returns 1 when
			// already initialised, so only negative values are failures, and a failure throws on
			// each later call too.
			static const int status = sodium_init();
			if (status < 0)
				throw std::runtime_error("The cryptography library could not be initialised");
		}
	}

	Key parseKeyHex(std::string_view hex)
	{
		Key key{};
		if (hex.size() != 2 * key.size())
			throw std::invalid_argument("A resource key must be 64 hexadecimal digits, got " + std::to_string(hex.size()) +
										" characters");
		for (size_t i = 0; i < key.size(); ++i)
		{
			const int high = String::hexDigitValue(hex[2 * i]);
			const int low = String::hexDigitValue(hex[2 * i + 1]);
			if (high < 0 || low < 0)
				throw std::invalid_argument("A resource key must be 64 hexadecimal digits, found '" +
											std::string(hex.substr(high < 0 ? 2 * i : 2 * i + 1, 1)) + "' at position " +
											std::to_string(high < 0 ? 2 * i : 2 * i + 1));
			// Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
			key[i] = static_cast<unsigned char>(high * 16 + low);
		}
		return key;
	}

	std::optional<ByteBuffer> MonoCypher::decrypt(const ByteBufferView& enciphered, const Key& key)
	{
		ensureSodium();
		// This check must precede the subtraction below, which is unsigned and would wrap to a
		// huge size. A blob of exactly 40 bytes passes and stands for an empty plain text.
		if (enciphered.size() < nonceSize + tagSize || enciphered.data() == nullptr)
			return std::nullopt;
		const auto* bytes = reinterpret_cast<const unsigned char*>(enciphered.data());
		ByteBuffer plain(enciphered.size() - nonceSize - tagSize);
		unsigned long long plainSize = 0;
		// The nonce is read from the front of the blob, and the length passed on covers ciphertext
		// and tag. A non-zero status means that authentication failed, and the buffer is then
		// dropped.
		const int status = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainSize,
																	  nullptr, bytes + nonceSize, enciphered.size() - nonceSize,
																	  nullptr, 0, bytes, key.data());
		if (status != 0 || plainSize != plain.size())
			return std::nullopt;
		return plain;
	}

	ByteBuffer MonoCypher::encrypt(const ByteBufferView& plain, const Key& key)
	{
		ensureSodium();
		Nonce nonce;
		randombytes_buf(nonce.data(), nonce.size());
		return encrypt(plain, key, nonce);
	}

	ByteBuffer MonoCypher::encrypt(const ByteBufferView& plain, const Key& key, const Nonce& nonce)
	{
		ensureSodium();
		// Ten plain bytes give 24 + 10 + 16 = 50 bytes, with the ciphertext starting at offset 24.
		ByteBuffer out(nonceSize + plain.size() + tagSize);
		auto* bytes = reinterpret_cast<unsigned char*>(out.data());
		std::memcpy(bytes, nonce.data(), nonceSize);
		unsigned long long cipherSize = 0;
		crypto_aead_xchacha20poly1305_ietf_encrypt(bytes + nonceSize, &cipherSize, reinterpret_cast<const unsigned char*>(plain.data()),
												   plain.size(), nullptr, 0, nullptr, nonce.data(), key.data());
		return out;
	}
}
