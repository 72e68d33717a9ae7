#pragma once

#include <type_traits>
#include <utility>

namespace Ostrelan
{
	/// Calls its action when it goes out of scope, unless dismissed. The action is built in place
	/// from the constructor's arguments (ScopeGuard<RestoreSelection>(set, ...)) or given as a
	/// callable (ScopeGuard guard([&] { ... })). Movable, so functions can return one; the moved-from
	/// guard does nothing.
	template <typename F>
	class ScopeGuard
	{
	public:
		template <typename... Args>
			requires std::is_constructible_v<F, Args&&...> && (!(sizeof...(Args) == 1 && (std::is_same_v<std::decay_t<Args>, ScopeGuard> || ...)))
		explicit ScopeGuard(Args&&... args)
			: m_action(std::forward<Args>(args)...)
		{
		}

		ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
			: m_action(std::move(other.m_action))
			, m_active(std::exchange(other.m_active, false))
		{
		}

		ScopeGuard(const ScopeGuard&) = delete;
		ScopeGuard& operator=(const ScopeGuard&) = delete;
		ScopeGuard& operator=(ScopeGuard&&) = delete;

		~ScopeGuard()
		{
			if (m_active)
				m_action();
		}

		/// The action will not run.
		void dismiss() { m_active = false; }

	private:
		F m_action;
		bool m_active = true;
	};

	template <typename F>
	ScopeGuard(F) -> ScopeGuard<F>;
}
