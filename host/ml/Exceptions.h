#pragma once

#include <stdexcept>
#include <string>

namespace Ostrelan::ML
{
	/// Raised by an operation that cannot do its work (`Operation::throwOperationError`), or, when the
	/// operation is set to treat unexpected behaviour as an error, by `warnOperationUnexpectedBehaviour`.
	class OperationException : public std::runtime_error
	{
	public:
		explicit OperationException(const std::string& message)
			: std::runtime_error(message)
		{
		}
	};

	/// Raised by an operation's parameter whose key is present but unreadable, or required but missing.
	/// Deliberately not an `OperationException`: creation by the factory lets it through to the caller.
	class ParamException : public std::runtime_error
	{
	public:
		explicit ParamException(const std::string& message)
			: std::runtime_error(message)
		{
		}
	};

	/// Whether a configuration without the parameter's key is an error.
	enum class ParamRequired : int
	{
		Yes = 0,
		No = 1
	};
}
