#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	/// What an algorithm can tell about its settings and the data it was made on before it computes, so
	/// that a host refuses a setting that cannot fit the data, or a file that cannot hold the result,
	/// before any work starts. An algorithm offers it by deriving from this class beside `Algorithm`;
	/// its `compute` still checks everything itself.
	class AlgorithmInputChecks
	{
	public:
		virtual ~AlgorithmInputChecks() = default;

		/// A setting whose value does not fit the inputs: its key ("block/key" for a nested one) and why.
		struct Misfit
		{
			std::string key;
			std::string reason;
		};

		/// The first setting that does not fit the inputs (a crop that leaves no pixel of a frame); none
		/// when they all fit.
		virtual std::optional<Misfit> settingMisfit() const { return std::nullopt; }

		/// The first setting that does not fit the other settings whatever the inputs (a smallest size above
		/// the largest, a Load without a file): its key and why; none when they agree. Such a pair cannot be
		/// refused as each value is given, since the other one may follow; a host asks once all settings are
		/// given, also on stand-ins for inputs still to come, so that a later step's conflict costs no work.
		virtual std::optional<Misfit> settingConflict() const { return std::nullopt; }

		/// The width and height of each frame `compute` hands out, in order, when the inputs and settings
		/// alone decide them; none when they are known only once it has run (or when it will fail).
		virtual std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const { return std::nullopt; }
	};
}
