#pragma once

#include "host/ml/AdvancedParameter.h"
#include "host/ml/Operation.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Fades the faces of CT volumes: every value v becomes (v − "airValue") · w, in original units, so
	/// that air becomes 0 and the volume ends smoothly at its faces. The weight w rises linearly from the
	/// faces, w = min(max((0.5 − max_a |c_a − 0.5|) / 0.05, 0), 1) with c the texture coordinates, and
	/// reaches 1 at 5 % of each axis's extent inside. A single-slice frame fades in x and y only. The
	/// result is not shifted back. Results beyond an integer frame's range store the nearest value the
	/// frame can hold. The set is changed in place by one fused expression per frame.
	class SmoothCTEdgesOperation : public ML::Operation
	{
	public:
		SmoothCTEdgesOperation();
		SmoothCTEdgesOperation(const SmoothCTEdgesOperation&) = default;
		SmoothCTEdgesOperation(SmoothCTEdgesOperation&&) = default;
		SmoothCTEdgesOperation& operator=(const SmoothCTEdgesOperation&) = default;
		SmoothCTEdgesOperation& operator=(SmoothCTEdgesOperation&&) = default;
		~SmoothCTEdgesOperation() override;

		ML::AdvancedParameter<int, ML::Operation>& airValue() { return m_airValue; }
		const ML::AdvancedParameter<int, ML::Operation>& airValue() const { return m_airValue; }

	protected:
		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) override;

	private:
		ML::AdvancedParameter<int, ML::Operation> m_airValue{"airValue", -1024, this, ML::ParamRequired::No};
	};
}
