#pragma once

#include "host/ml/AdvancedParameter.h"
#include "host/ml/Operation.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Turns log-converted X-ray projections back into intensities: every value x of the set becomes
	/// exp(−(x − min) / (max − min)), with one minimum and one maximum over every frame and channel of
	/// the set, so the smallest value becomes 1 and the largest e⁻¹. A set whose values are all equal is
	/// left as it is. Only float sets are accepted; any other pixel type is refused before a frame
	/// changes. "undo_log_conversion" is kept in the configuration only; the conversion does not read it.
	class XRayUndoLogConversionOperation : public ML::Operation
	{
	public:
		XRayUndoLogConversionOperation();
		XRayUndoLogConversionOperation(const XRayUndoLogConversionOperation&) = default;
		XRayUndoLogConversionOperation(XRayUndoLogConversionOperation&&) = default;
		XRayUndoLogConversionOperation& operator=(const XRayUndoLogConversionOperation&) = default;
		XRayUndoLogConversionOperation& operator=(XRayUndoLogConversionOperation&&) = default;
		~XRayUndoLogConversionOperation() override;

		ML::AdvancedParameter<bool, ML::Operation>& undoLogConversion() { return m_undo; }

	protected:
		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) override;

	private:
		ML::AdvancedParameter<bool, ML::Operation> m_undo{"undo_log_conversion", true, this, ML::ParamRequired::No};
	};
}
