/*
 * Builds an operator's dense matrix by applying the operator to one unit vector after another and
 * storing each response as a column. Both public functions go through one routine, where the
 * adjoint direction merely swaps which of the operator's two work sets is probed and which
 * receives the response. The probe set holds a single 1 during an application and is put back to 0
 * afterwards, so consecutive columns don't mix. Failures leave through a common helper that
 * reports the status and hands back an empty matrix.
 */
#include "ct/reconstruction/operators/LinearOperatorMatrixExtraction.h"

#include "ct/reconstruction/operators/IntegerFill.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <limits>
#include <memory>
#include <new>
#include <string>

namespace Ostrelan::CT
{
	namespace LinearOperatorMatrixExtractionDetail
	{
		constexpr const char* kCategory = "CT.LinearOperator";

		// Each image's count is widened to 64 bits before it is added, so the sum is not formed in
		// a narrower type; an empty set gives 0.
		int64_t totalValues(const SharedImageSet& set)
		{
			int64_t n = 0;
			for (int i = 0; i < set.size(); ++i)
				n += int64_t(set.get(i)->size());
			return n;
		}

		Eigen::MatrixXf fail(Status* status, Status value)
		{
			if (status)
				*status = value;
			return Eigen::MatrixXf();
		}

		/// Writes value k of the probe image (its CPU copy) and announces the change.
		bool setProbeValue(SharedImage& image, size_t k, double value)
		{
			// Only value k is overwritten, so the CPU copy has to be current first: the entire
			// copy counts as changed afterwards, including the values not touched here.
			image.syncMem();
			const std::shared_ptr<MemImage> mem = image.sharedMem();
			if (!mem)
				return false;
			const bool known = dispatchPixelType(mem->descriptor().pixelType, [&](auto tag) {
				using T = decltype(tag);
				static_cast<TypedImage<T>&>(*mem).pointer()[k] = static_cast<T>(value);
			});
			if (known)
				image.setDirtyMem();
			return known;
		}

		/// Copies every value of the response set, converted to float, into column c from row 0 on.
		bool readResponse(const SharedImageSet& response, Eigen::MatrixXf& result, Eigen::Index column)
		{
			Eigen::Index row = 0;
			for (int j = 0; j < response.size(); ++j)
			{
				response.get(j)->syncMem();
				const std::shared_ptr<MemImage> mem = response.get(j)->sharedMem();
				if (!mem)
					return false;
				const Eigen::Index n = Eigen::Index(mem->size());
				const bool known = dispatchPixelType(mem->descriptor().pixelType, [&](auto tag) {
					using T = decltype(tag);
					const T* values = static_cast<const TypedImage<T>&>(*mem).pointer();
					for (Eigen::Index q = 0; q < n; ++q)
						result(row + q, column) = static_cast<float>(values[q]);
				});
				if (!known)
					return false;
				// Images are stacked below one another: with images of 6 and 4 values, the first
				// fills rows 0 to 5 and the second rows 6 to 9.
				row += n;
			}
			return true;
		}

		Eigen::MatrixXf extract(const LinearOperator& op, bool adjoint, Status* status)
		{
			const std::unique_ptr<SharedImageSet> probe = adjoint ? op.createRangeSis() : op.createDomainSis();
			const std::unique_ptr<SharedImageSet> response = adjoint ? op.createDomainSis() : op.createRangeSis();
			if (!probe || !response)
			{
				LOG_ERROR(kCategory, "Cannot extract the operator's matrix: it gives no " << (probe ? "response" : "probe") << " set.");
				return fail(status, Status::InvalidInput);
			}
			// Every probe and response image starts at 0, so that no uninitialised value enters the matrix,
			// also where the operator leaves images alone.
			std::string why;
			if (!detail::fillWithInteger(*probe, 0, why) || !detail::fillWithInteger(*response, 0, why))
			{
				LOG_ERROR(kCategory, "Cannot extract the operator's matrix: the work sets cannot be zeroed (" << why << ").");
				return fail(status, Status::Failure);
			}

			const int64_t n = totalValues(*probe);
			const int64_t m = totalValues(*response);
			// Dividing the limit avoids forming a product that overflows. With n = 2^32 the
			// quotient is 2^31 - 1, so m = 2^31 is refused. The tests for 0 also keep the division
			// valid.
			if (n != 0 && m != 0 && m > std::numeric_limits<int64_t>::max() / n)
				throw std::bad_alloc();
			Eigen::MatrixXf result(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n));

			// Runs on across the images: after a first image of 6 values, value 1 of the next one
			// is column 7. A probe set without values skips the loop and yields a matrix of no
			// columns with Success.
			Eigen::Index column = 0;
			for (int i = 0; i < probe->size(); ++i)
			{
				SharedImage& image = *probe->get(i);
				const size_t count = image.size();
				for (size_t k = 0; k < count; ++k, ++column)
				{
					if (!setProbeValue(image, k, 1.0))
					{
						LOG_ERROR(kCategory, "Cannot extract the operator's matrix: probe image " << i << " has no CPU copy.");
						return fail(status, Status::Failure);
					}
					const Status applied = adjoint ? op.applyAdjoint(*probe, *response, nullptr) : op.apply(*probe, *response, nullptr);
					if (applied != Status::Success)
					{
						LOG_ERROR(kCategory, "Extraction of the operator's matrix stopped: the application to unit vector " << column << " returned status "
																							 << int(applied) << ".");
						return fail(status, applied);
					}
					if (!readResponse(*response, result, column))
					{
						LOG_ERROR(kCategory, "Cannot extract the operator's matrix: a response image has no CPU copy.");
						return fail(status, Status::Failure);
					}
					// Restores the all-zero probe; otherwise column 2 would hold the response to
					// e_0 + e_1 + e_2.
					setProbeValue(image, k, 0.0);
				}
			}
			if (status)
				*status = Status::Success;
			return result;
		}
	}

	Eigen::MatrixXf extractApplyMatrix(const LinearOperator& op, Status* status)
	{
		return LinearOperatorMatrixExtractionDetail::extract(op, false, status);
	}

	Eigen::MatrixXf extractApplyAdjointMatrix(const LinearOperator& op, Status* status)
	{
		return LinearOperatorMatrixExtractionDetail::extract(op, true, status);
	}
}
