#pragma once

#include "host/core/Log.h"

#include <memory>
#include <optional>
#include <utility>

namespace Ostrelan::CT::AlgorithmUtils
{
	namespace detail
	{
		/// The algorithm base type that A::createCompatible creates (its second parameter is Algorithm**).
		template <typename R, typename Input, typename Algorithm>
		Algorithm algorithmOf(R (*)(const Input&, Algorithm**));
	}

	/// Runs the host algorithm A on the input in one call: creates a compatible instance, configures it with
	/// the parameters, attaches the progress (when not null), computes and hands back its output. Empty when
	/// the input does not suit A or the computation fails (status neither 0 nor -1); both are logged. The
	/// algorithm is deleted on every way out.
	template <typename A, typename Input, typename Parameters, typename Progress>
	auto execute(const Input& input, const Parameters& parameters, Progress* progress)
	{
		using Algorithm = decltype(detail::algorithmOf(&A::createCompatible));
		using Output = decltype(std::declval<Algorithm&>().takeOutput());
		Algorithm* created = nullptr;
		if (!A::createCompatible(input, &created))
		{
			LOG_ERROR("AlgorithmUtils", "Called execute with incompatible input data list.");
			return std::optional<Output>();
		}
		const std::unique_ptr<Algorithm> algorithm(created);
		algorithm->configure(&parameters);
		if (progress)
			algorithm->setProgress(progress);
		algorithm->compute();
		const int status = algorithm->status();
		if (status != 0 && status != -1)
		{
			LOG_ERROR("AlgorithmUtils", "Execution of algorithm failed, returned status code: " << status);
			return std::optional<Output>();
		}
		return std::optional<Output>(algorithm->takeOutput());
	}
}
