/*
 * Checks small helpers that do not depend on each other: a base class that forbids copying, a
 * guard that runs an action at scope end, a three-part version number, a byte count, rounding with
 * clamping, and a set of flags. The tests share no state and concentrate on the edges, such as
 * moved guards, malformed version texts, subtraction below zero and values outside the integer
 * range.
 */
#include "host/core/ByteSize.h"
#include "host/core/Flags.h"
#include "host/core/MathRound.h"
#include "host/core/NotCopyable.h"
#include "host/core/ScopeGuard.h"
#include "host/core/Version.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

using namespace Ostrelan;

namespace HelpersTest
{
	namespace
	{
		struct Owner : Utils::NotCopyable
		{
			Owner() = default;
			Owner(Owner&&) = default;
		};
		// Checked at compile time: the base removes copying, while the move constructor declared
		// above stays usable.
		static_assert(!std::is_copy_constructible_v<Owner> && !std::is_copy_assignable_v<Owner>);
		static_assert(std::is_move_constructible_v<Owner>);

		/// An action built in place from arguments, as ScopeGuard<RestoreSelection>(set, ...) is.
		struct Restore
		{
			// A reference, so the variable must outlive the guard that restores it.
			int& target;
			int value;
			Restore(int& t, int v)
				: target(t)
				, value(v)
			{
			}
			void operator()() const { target = value; }
		};

		ScopeGuard<Restore> setTemporarily(int& x, int temporary)
		{
			// The first x is bound as the target and the second is read as the value to restore,
			// so the guard has to be built before x is overwritten.
			ScopeGuard<Restore> guard(x, x);
			x = temporary;
			return guard;
		}
	}

	TEST(ScopeGuard, RunsOnceAtScopeEndUnlessDismissed)
	{
		int x = 1;
		{
			auto guard = setTemporarily(x, 5);
			EXPECT_EQ(x, 5);
			auto moved = std::move(guard);  // only the new owner restores
		}
		EXPECT_EQ(x, 1);

		int calls = 0;
		{
			ScopeGuard g([&calls] { ++calls; });
		}
		EXPECT_EQ(calls, 1);
		{
			ScopeGuard g([&calls] { ++calls; });
			g.dismiss();
		}
		EXPECT_EQ(calls, 1);
	}

	TEST(Version, ComparesComponentWise)
	{
		const Utils::Version v430(4, 3, 0);
		EXPECT_TRUE(Utils::Version(4, 5, 0) >= v430);
		EXPECT_TRUE(Utils::Version(4, 3, 0) >= v430);
		// The minor number 2 is below 3, so the larger last part 9 no longer counts.
		EXPECT_FALSE(Utils::Version(4, 2, 9) >= v430);
		EXPECT_TRUE(Utils::Version(10, 0, 0) > Utils::Version(9, 9, 9));  // numeric, not text order
		EXPECT_TRUE(Utils::Version(4, 3) == v430);

		// Two or three plain numbers are accepted, and a missing third one counts as 0. The last
		// entry has the right form, but its first number does not fit into 32 bits.
		const std::pair<const char*, std::optional<Utils::Version>> cases[] = {
			{"4.4.6", Utils::Version(4, 4, 6)}, {"4.5", Utils::Version(4, 5, 0)}, {"4", std::nullopt},
			{"4.4.6.1", std::nullopt},          {"4..6", std::nullopt},          {"4.a.6", std::nullopt},
			{"", std::nullopt},                 {" 4.4.6", std::nullopt},        {"99999999999.0", std::nullopt},
		};
		for (const auto& [text, expected] : cases)
			EXPECT_EQ(Utils::Version::fromString(text), expected) << text;
		EXPECT_EQ(Utils::Version(4, 4, 6).toString(), "4.4.6");
	}

	TEST(ByteSize, AddsSubtractsAndCompares)
	{
		ByteSize total;
		total += ByteSize(1);
		total = total + 1;
		EXPECT_EQ(total.bytes(), 2u);
		EXPECT_TRUE(total > ByteSize(1));
		EXPECT_FALSE(ByteSize(1) > total);
		EXPECT_EQ((total - 1).bytes(), 1u);
		// Below zero would wrap around to a huge size: refused.
		EXPECT_THROW(ByteSize(1) - ByteSize(2), std::underflow_error);
	}

	TEST(MathRound, HalvesAwayFromZeroAndClamped)
	{
		// 0.49999999999999994 is the largest double below 0.5; adding 0.5 and rounding down would
		// wrongly give 1. Values beyond the range stop at its ends, and NaN gives 0.
		const std::pair<double, int> cases[] = {
			{0.0, 0}, {0.49999999999999994, 0}, {0.5, 1}, {1.5, 2}, {2.5, 3}, {-0.5, -1}, {-2.5, -3}, {-2.4, -2},
			{1e20, std::numeric_limits<int>::max()}, {-1e20, std::numeric_limits<int>::min()}, {std::nan(""), 0},
		};
		for (const auto& [x, expected] : cases)
			EXPECT_EQ(Math::round(x), expected) << x;
		// 3e9 is above the largest 32-bit int, so the clamping must follow the requested type.
		EXPECT_EQ(Math::round<long long>(3e9), 3000000000LL);
		EXPECT_EQ(Math::round<int64_t>(1e30), std::numeric_limits<int64_t>::max());
	}

	TEST(Flags, TestsAndCombines)
	{
		enum class Option
		{
			// Each option is a bit of its own, so combining them keeps both testable.
			A = 1,
			B = 2
		};
		Flags<Option> none;
		EXPECT_FALSE(none.test(Option::A));
		Flags<Option> both = Flags<Option>(Option::A) | Option::B;
		EXPECT_TRUE(both.test(Option::A));
		EXPECT_TRUE(both.test(Option::B));
		EXPECT_FALSE(Flags<Option>(Option::B).test(Option::A));
	}
}
