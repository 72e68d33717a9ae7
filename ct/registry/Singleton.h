#pragma once

namespace Ostrelan::CT
{
	/// Holds the one process-wide instance of T, made on first use and destroyed when the library unloads.
	template <typename T>
	class Singleton
	{
	public:
		/// The instance; its first construction is safe when several threads make the first call at once.
		static T& instance();
	};

	template <typename T>
	T& Singleton<T>::instance()
	{
		static T object;
		return object;
	}
}
