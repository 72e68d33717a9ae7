#pragma once

#include "host/dicom/TagProxy.h"

#include <string>

namespace Ostrelan::Dicom
{
	/// One problem found while reading a DICOM dataset. Codes: 1 missing element, 2 invalid value, other
	/// values as their reporters define them. Types: 0 a check of the dataset's elements, 1 a missing
	/// part that loading needed.
	struct Error
	{
		Error() = default;
		Error(int code, int type, std::string message, TagProxy tag = {})
			: code(code)
			, type(type)
			, message(std::move(message))
			, tag(tag)
		{
		}

		int code = 0;
		int type = 0;
		std::string message;
		TagProxy tag;
	};
}
