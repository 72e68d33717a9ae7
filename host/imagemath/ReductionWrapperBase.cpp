/*
 * Folds per-image reduction values into one extreme per channel, and runs a batch of reduction
 * nodes on a thread pool. A set reduction with queued frames first fills its value matrix through
 * reduceThreadPool, one column per node; for maxima and minima the same matrix then goes to
 * vec4argmax or vec4argmin. The pool tasks share the result matrix and one success flag, so the
 * pool has to finish before either is read.
 */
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
	namespace
	{
		/// Column 0 first, then every column that beats the running extreme strictly.
		template <typename Better>
		Eigen::VectorXd combineColumns(const Eigen::MatrixXd& values, const ImagePositions& positions, std::vector<Eigen::Vector4i>* out,
									   Better better)
		{
			const Eigen::Index channels = values.rows();
			if (values.cols() == 0)
			{
				// A set without images: nothing beats the start value.
				const double start = better(0.0, 1.0) ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
				if (out)
					out->insert(out->end(), size_t(channels), Eigen::Vector4i(-1, -1, -1, -1));
				return Eigen::VectorXd::Constant(channels, start);
			}
			Eigen::VectorXd result = values.col(0);
			if (out)
				out->reserve(out->size() + size_t(channels));
			for (Eigen::Index k = 0; k < channels; ++k)
			{
				// For a row of 3, 7, 7 under >, column 1 replaces column 0 and column 2 fails the
				// strict test, so best ends at 1.
				Eigen::Index best = 0;
				for (Eigen::Index j = 0; j < values.cols(); ++j)
					if (better(values(k, j), result[k]))
					{
						result[k] = values(k, j);
						best = j;
					}
				if (out)
					out->push_back(positions[size_t(k)].col(best));
			}
			return result;
		}
	}

	Eigen::VectorXd vec4argmax(const Eigen::MatrixXd& values, const ImagePositions& positions, std::vector<Eigen::Vector4i>* out)
	{
		return combineColumns(values, positions, out, [](double v, double current) { return v > current; });
	}

	Eigen::VectorXd vec4argmin(const Eigen::MatrixXd& values, const ImagePositions& positions, std::vector<Eigen::Vector4i>* out)
	{
		return combineColumns(values, positions, out, [](double v, double current) { return v < current; });
	}

	bool reduceThreadPool(Eigen::MatrixXd& results, const std::vector<int>& columns, std::vector<std::unique_ptr<ReductionWrapperBase>> wrappers,
		std::vector<std::vector<Eigen::Vector4i>>* positions)
	{
		// Grown before the first task is queued, because each task keeps a pointer to its entry
		// and a later resize could move the entries.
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
			// The task only borrows the node; wrappers owns it until this function returns, which
			// is after the wait below.
			const ReductionWrapperBase* node = wrappers[k].get();
			std::vector<Eigen::Vector4i>* where = positions ? &(*positions)[size_t(column)] : nullptr;
			dispatchThread(
				[node, where, column, rows, &results, &ok]() {
					const Eigen::VectorXd v = node->reduce(where);
					// Each task writes its own column only.
					if (v.size() != rows)
					{
						// A node whose reduce fails returns an empty vector, so with at least one
						// channel that failure is caught here as well.
						LOG_ERROR("ImageMath", "The reduction of frame " << column << " gave " << v.size() << " values for " << rows << " channels.");
						results.col(column).setConstant(std::numeric_limits<double>::quiet_NaN());
						ok = false;
						return;
					}
					results.col(column) = v;
				},
				pool);
		}
		// Still null when no node was dispatched, for example with an empty list or only columns
		// out of range.
		if (pool)
		{
			pool->waitUntilFinished(std::chrono::milliseconds(0));
			pool.reset();
		}
		return ok;
	}
}
