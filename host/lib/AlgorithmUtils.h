#pragma once

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"
#include "host/lib/OwningDataList.h"

#include <memory>
#include <optional>
#include <sstream>

namespace Ostrelan
{
	class DataList;
	class Progress;

	namespace AlgorithmUtils
	{
		/// Runs algorithm class A on the input in one call: A::createCompatible, configure with the
		/// parameters, setProgress (only for a non-null progress), compute, status, takeOutput. A status
		/// of 0 or −1 is success. Failures give an empty result and one error message in the category
		/// "AlgorithmUtils": "Called execute with incompatible input data list." when A does not accept the
		/// input, "Execution of algorithm failed, returned status code: " + the status otherwise. The
		/// created algorithm is deleted on every path, also when an exception passes (and then propagates).
		template <typename A>
		std::optional<OwningDataList> execute(const DataList& input, const Properties& parameters, Progress* progress = nullptr)
		{
			Algorithm* created = nullptr;
			const bool compatible = A::createCompatible(input, &created);
			// Own whatever was created, so that nothing leaks even when the test and the pointer disagree.
			std::unique_ptr<Algorithm> algorithm(created);
			if (!compatible || !algorithm)
			{
				if (Log::g_globalLevel <= 4 && Log::isAccepted(4, "AlgorithmUtils"))
					Log::log(4, "AlgorithmUtils", "Called execute with incompatible input data list.", "", -1);
				return std::nullopt;
			}
			algorithm->configure(&parameters);
			if (progress)
				algorithm->setProgress(progress);
			algorithm->compute();
			const int status = algorithm->status();
			if (status != 0 && status != -1)
			{
				if (Log::g_globalLevel <= 4 && Log::isAccepted(4, "AlgorithmUtils"))
				{
					std::ostringstream text;
					text << "Execution of algorithm failed, returned status code: " << status;
					Log::log(4, "AlgorithmUtils", text.str(), "", -1);
				}
				return std::nullopt;
			}
			return algorithm->takeOutput();
		}
	}
}
