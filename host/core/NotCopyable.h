#pragma once

namespace Ostrelan::Utils
{
	/// Base of classes that must be neither copied nor assigned; moving stays up to the derived class.
	class NotCopyable
	{
	protected:
		NotCopyable() = default;
		~NotCopyable() = default;
		NotCopyable(NotCopyable&&) = default;
		NotCopyable& operator=(NotCopyable&&) = default;

	public:
		NotCopyable(const NotCopyable&) = delete;
		NotCopyable& operator=(const NotCopyable&) = delete;
	};
}
