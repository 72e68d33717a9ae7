/*
 * Reads an attribute in stages: find the element, settle its value representation, copy its bytes
 * in little-endian order, then decode them as text, binary numbers or plain characters. Whatever
 * the outcome, the result is a RawElement, whose flags tell a missing attribute from one that is
 * present but not numeric.
 */
#include "host/dicom/ElementReader.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace Ostrelan::Dicom::detail
{
	namespace
	{
		bool isStringVr(DcmEVR vr)
		{
			switch (vr)
			{
				case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
				case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UI:
				case EVR_UT: case EVR_UC: case EVR_UR:
					return true;
				default:
					return false;
			}
		}

		/// Size of one value of a binary numeric VR, 0 for any other VR.
		size_t binarySize(DcmEVR vr)
		{
			switch (vr)
			{
				case EVR_SS: case EVR_US: return 2;
				case EVR_SL: case EVR_UL: case EVR_FL: return 4;
				case EVR_FD: case EVR_SV: case EVR_UV: return 8;
				default: return 0;
			}
		}

		// Assembles the value byte by byte, so the result does not depend on the host's byte order
		// or on alignment: bytes 0x02 0x01 give 0x0102, which is 258. The memcpy then reinterprets
		// the bits, which also serves signed and floating-point types.
		template <typename T>
		T readLittleEndian(const uint8_t* p)
		{
			using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
			U u = 0;
			for (size_t i = 0; i < sizeof(T); ++i)
				u |= U(p[i]) << (8 * i);
			T v;
			std::memcpy(&v, &u, sizeof(T));
			return v;
		}

		double binaryValue(DcmEVR vr, const uint8_t* p)
		{
			switch (vr)
			{
				case EVR_SS: return readLittleEndian<int16_t>(p);
				case EVR_US: return readLittleEndian<uint16_t>(p);
				case EVR_SL: return readLittleEndian<int32_t>(p);
				case EVR_UL: return readLittleEndian<uint32_t>(p);
				case EVR_FL: return readLittleEndian<float>(p);
				case EVR_FD: return readLittleEndian<double>(p);
				case EVR_SV: return double(readLittleEndian<int64_t>(p));
				case EVR_UV: return double(readLittleEndian<uint64_t>(p));
				default: return 0.0;
			}
		}

		std::string trimmed(const std::string& text)
		{
			const char* blanks = " \t\r\n\f\v";
			const size_t first = text.find_first_not_of(blanks);
			if (first == std::string::npos)
				return {};
			return text.substr(first, text.find_last_not_of(blanks) - first + 1);
		}

		std::string numberText(double v)
		{
			char buffer[64];
			const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
			return std::string(buffer, result.ptr);
		}

		// Splits a string value at backslashes: "10\20 " gives the text "10\20" and the numbers 10
		// and 20. One part that is not a number, or an empty value, makes the whole value
		// non-numeric.
		void readStringValue(RawElement& raw)
		{
			std::string text(raw.bytes.begin(), raw.bytes.end());
			// NUL padding has to go here, because parseNumber trims only blanks.
			while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
				text.pop_back();
			raw.text = text;
			raw.numeric = true;
			size_t start = 0;
			while (true)
			{
				const size_t end = text.find('\\', start);
				double v = 0.0;
				if (!parseNumber(text.substr(start, end == std::string::npos ? std::string::npos : end - start), v))
					raw.numeric = false;
				raw.numbers.push_back(v);
				if (end == std::string::npos)
					break;
				start = end + 1;
			}
			// Discards the numbers already gathered, including the placeholders of failed parts,
			// so that a partial list never gets out.
			if (!raw.numeric)
				raw.numbers.clear();
		}

		void readBinaryValue(RawElement& raw, DcmEVR vr, size_t size)
		{
			// A length that is not a whole number of values, such as 5 bytes of US, is kept as
			// characters and stays non-numeric. Six bytes would give three numbers.
			if (raw.bytes.empty() || raw.bytes.size() % size != 0)
			{
				raw.text = std::string(raw.bytes.begin(), raw.bytes.end());
				return;
			}
			for (size_t i = 0; i < raw.bytes.size(); i += size)
			{
				const double v = binaryValue(vr, raw.bytes.data() + i);
				raw.text += (i == 0 ? "" : "\\") + numberText(v);
				raw.numbers.push_back(v);
			}
			raw.numeric = true;
		}

		DcmElement* find(DcmItem& item, const DcmTagKey& key, bool searchNested)
		{
			DcmElement* element = nullptr;
			// The item's own attribute is tried first, so that it wins over one of the same tag in
			// a nested sequence.
			if (item.findAndGetElement(key, element, OFFalse).good() && element)
				return element;
			if (searchNested && item.findAndGetElement(key, element, OFTrue).good() && element)
				return element;
			return nullptr;
		}
	}

	bool parseNumber(const std::string& text, double& value)
	{
		std::string t = trimmed(text);
		// from_chars accepts a minus sign but no plus sign.
		if (!t.empty() && t.front() == '+')
			t.erase(0, 1);
		if (t.empty())
			return false;
		const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
		// The whole text must be consumed, and "inf" or "nan", which from_chars accepts, must be
		// refused. On failure the output may already be changed: "12abc" returns false but leaves
		// 12.
		return result.ec == std::errc() && result.ptr == t.data() + t.size() && std::isfinite(value);
	}

	RawElement readElement(DcmItem& item, const TagProxy& tag, int declaredVr, bool searchNested)
	{
		RawElement raw;
		DcmElement* element = find(item, DcmTagKey(tag.group(), tag.element()), searchNested);
		if (!element)
			return raw;
		raw.exists = true;
		DcmEVR vr = element->ident();
		// Sequences and items have no plain value, so only their presence is reported.
		if (vr == EVR_SQ || vr == EVR_item || vr == EVR_pixelSQ)
			return raw;
		// Values whose representation the file did not give (implicit VR, unknown private tags).
		if (vr == EVR_UN || vr == EVR_UNKNOWN || vr == EVR_UNKNOWN2B)
			vr = DcmEVR(declaredVr);
		const Uint32 length = element->getLength();
		// An undefined length is a marker, not a byte count, and must not size the buffer.
		if (length > 0 && length != DCM_UndefinedLength)
		{
			raw.bytes.resize(length);
			if (element->getPartialValue(raw.bytes.data(), 0, length, nullptr, EBO_LittleEndian).bad())
				raw.bytes.clear();
		}
		if (isStringVr(vr))
			readStringValue(raw);
		else if (const size_t size = binarySize(vr))
			readBinaryValue(raw, vr, size);
		else
			raw.text = std::string(raw.bytes.begin(), raw.bytes.end());
		return raw;
	}
}
