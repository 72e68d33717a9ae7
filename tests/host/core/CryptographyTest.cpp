/*
 * Checks the byte containers, the encryption of a buffer under a key, and the reading of a key
 * from hexadecimal text. An encrypted blob holds a 24-byte nonce, the ciphertext in the length of
 * the plain text and a 16-byte tag, so it is 40 bytes longer than its input. Decrypting needs only
 * the blob and the key, since the nonce travels in front, and gives an empty optional on failure.
 * Malformed key text throws instead.
 */
#include "host/core/ByteBuffer.h"
#include "host/core/ByteBufferView.h"
#include "host/core/MonoCypher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::Cryptography;

namespace CryptographyTest
{
	namespace
	{
		// Fills the key with consecutive values, so keyOf(1) holds 1 to 32 and a byte read in the
		// wrong place shows up.
		Key keyOf(unsigned char first)
		{
			Key k{};
			for (size_t i = 0; i < k.size(); ++i)
				k[i] = static_cast<unsigned char>(first + i);
			return k;
		}

		// The length comes from the buffer and not from a terminator, so zero bytes survive.
		std::string text(const ByteBuffer& b) { return std::string(b.data(), b.size()); }
	}

	TEST(ByteBuffer, OwnsAndCopies)
	{
		ByteBuffer zeros(4);
		EXPECT_EQ(zeros.size(), 4u);
		EXPECT_EQ(text(zeros), std::string(4, '\0'));
		const char raw[] = {'a', '\0', 'b'};
		// The view only refers to the array, which has to outlive it.
		const ByteBufferView view(raw, 3);
		ByteBuffer copy = view.copy();
		copy.data()[0] = 'z';
		EXPECT_EQ(raw[0], 'a');  // the copy owns its bytes
		// Without the explicit length the literal would end at its zero byte and give just "z".
		EXPECT_EQ(text(copy), std::string("z\0b", 3));
		EXPECT_EQ(ByteBufferView(copy).size(), 3u);
		EXPECT_TRUE(ByteBufferView(nullptr, 0).copy().empty());
	}

	TEST(MonoCypher, RoundTripAndLayout)
	{
		const Key key = keyOf(1);
		// An empty text, a single byte, and 1005 bytes with a zero inside. The empty one still
		// yields a blob of 40 bytes that decrypts to an empty buffer, not to a failure.
		for (const std::string& plain : {std::string(), std::string("x"), std::string(1000, '\x7f') + std::string("\0tail", 5)})
		{
			const ByteBuffer blob = MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key);
			EXPECT_EQ(blob.size(), plain.size() + 24 + 16);  // nonce, ciphertext, tag
			const auto back = MonoCypher::decrypt(blob, key);
			ASSERT_TRUE(back.has_value());
			EXPECT_EQ(text(*back), plain);
		}
		// A fresh nonce each time: the same text never gives the same blob.
		const std::string plain = "#version 450 core";
		const ByteBuffer a = MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key);
		const ByteBuffer b = MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key);
		EXPECT_NE(text(a).substr(0, 24), text(b).substr(0, 24));
		// With a given nonce the blob is reproducible and starts with that nonce.
		Nonce nonce{};
		nonce[0] = 9;
		const ByteBuffer c = MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key, nonce);
		EXPECT_EQ(c, MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key, nonce));
		EXPECT_EQ(text(c).substr(0, 24), std::string(reinterpret_cast<const char*>(nonce.data()), 24));
	}

	TEST(MonoCypher, AlteredShortOrWronglyKeyedInputGivesNothing)
	{
		const Key key = keyOf(1);
		const std::string plain = "uniform sampler2D projections;";
		const ByteBuffer blob = MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key);

		// One flipped bit anywhere: in the nonce, the ciphertext or the tag.
		for (size_t at : {size_t(0), size_t(23), size_t(24), size_t(24 + plain.size() / 2), blob.size() - 1})
		{
			// A new copy each round, so exactly one bit differs from the valid blob.
			ByteBuffer altered = blob;
			altered.data()[at] ^= 0x01;
			EXPECT_FALSE(MonoCypher::decrypt(altered, key).has_value()) << "flipped byte " << at;
		}
		EXPECT_FALSE(MonoCypher::decrypt(blob, keyOf(2)).has_value());
		EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(blob.data(), blob.size() - 1), key).has_value());
		// One byte less than nonce and tag need together, so there is nothing to decrypt.
		EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(blob.data(), 39), key).has_value());
		EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(), key).has_value());
	}

	TEST(MonoCypher, ParseKeyHex)
	{
		// The digits A to F appear in both cases, and both must be read.
		const Key parsed = parseKeyHex("000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F");
		EXPECT_EQ(parsed, keyOf(0));
		const char* bad[] = {
			"",
			"00",
			"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1",    // 63 digits
			"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00",  // 66 digits (33 bytes)
			"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g",   // not a digit
			"0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
		};
		for (const char* hex : bad)
			EXPECT_THROW(parseKeyHex(hex), std::invalid_argument) << hex;
		try
		{
			parseKeyHex("00");
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_STREQ(e.what(), "A resource key must be 64 hexadecimal digits, got 2 characters");
		}
	}
}
