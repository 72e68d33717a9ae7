#include "host/imagemath/ReductionWrapperBase.h"

#include "host/core/Log.h"
#include "host/core/ThreadPool.h"
#include "host/imagemath/DispatchThread.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

// ReductionWrapperGl::reduceGl is defined with the GLSL evaluator (GlEvaluation.cpp).

namespace Ostrelan::ImageMath::internal
{
	bool reduceThreadPool(Eigen::MatrixXd& results, const std::vector<int>& columns, std::vector<std::unique_ptr<ReductionWrapperBase>> wrappers,
		std::vector<std::vector<Eigen::Vector4i>>* positions)
	{
		if (positions && positions->size() < size_t(results.cols()))
			positions->resize(size_t(results.cols()));
		std::atomic<bool> ok{true};
		const Eigen::Index rows = results.rows();
		std::unique_ptr<Threading::ThreadPool> pool;
		for (size_t k = 0; k < wrappers.size() && k < columns.size(); ++k)
		{
			const int column = columns[k];
			if (column < 0 || column >= results.cols())
			{
				LOG_ERROR("ImageMath", "A reduction result column " << column << " is outside the result matrix.");
				ok = false;
				continue;
			}
			const ReductionWrapperBase* node = wrappers[k].get();
			std::vector<Eigen::Vector4i>* where = positions ? &(*positions)[size_t(column)] : nullptr;
			dispatchThread(
				[node, where, column, rows, &results, &ok]() {
					const Eigen::VectorXd v = node->reduce(where);
					// Each task writes its own column only.
					if (v.size() != rows)
					{
						LOG_ERROR("ImageMath", "The reduction of frame " << column << " gave " << v.size() << " values for " << rows << " channels.");
						results.col(column).setConstant(std::numeric_limits<double>::quiet_NaN());
						ok = false;
						return;
					}
					results.col(column) = v;
				},
				pool);
		}
		if (pool)
		{
			pool->waitUntilFinished(std::chrono::milliseconds(0));
			pool.reset();
		}
		return ok;
	}
}
