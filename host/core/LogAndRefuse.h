#pragma once

#include "host/core/Log.h"

#include <string>

namespace Ostrelan
{
	/// The one form of "log and refuse": logs the message under the category (an error unless another level
	/// is given) and returns the value that tells the caller no, so that a refusal is a single statement:
	/// `return logAndRefuse(Status::InvalidInput, kCategory, "The subset size must be at least 1.");`, or for
	/// an algorithm `return setStatus(logAndRefuse(InvalidInput, kCategory, "..."));`.
	template <typename R>
	R logAndRefuse(R refusal, const std::string& category, const std::string& message, int level = Log::ERROR)
	{
		Log::log(level, category, message, "", -1);
		return refusal;
	}
}
