#pragma once

// Internal to the DICOM layer: reads one attribute's value through DCMTK into plain types.

#include "host/dicom/TagProxy.h"

#include <cstdint>
#include <string>
#include <vector>

class DcmItem;

namespace Ostrelan::Dicom::detail
{
	struct RawElement
	{
		bool exists = false;
		/// The value as text: string values without their padding, numbers of binary VRs joined by
		/// "\", any other value's bytes as characters.
		std::string text;
		/// The value's bytes (little-endian words for OW).
		std::vector<uint8_t> bytes;
		/// The numbers of a numeric value, when every one of its values reads as a number.
		std::vector<double> numbers;
		bool numeric = false;
	};

	/// Looks the tag up in the item, then (when asked) in its nested items, and reads its value. A UN
	/// value is read as the declared value representation.
	RawElement readElement(DcmItem& item, const TagProxy& tag, int declaredVr, bool searchNested);

	/// A decimal number with optional surrounding blanks and sign; false when the text is not one
	/// finite number.
	bool parseNumber(const std::string& text, double& value);
}
