#pragma once

#include "host/ml/AdvancedParameter.h"
#include "host/ml/Operation.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Blanks X-ray images outside a centred disc: a pixel whose distance from the frame centre, in
	/// texture coordinates (every axis of a frame spans 1), is not below "fixture_radius_tex" becomes 0
	/// (in original units); the others keep their values. On a non-square frame the kept region is the
	/// inscribed ellipse. The channels of a pixel are kept or blanked together; frames outside the set's
	/// selection are left alone. The set is changed in place, by one fused expression per frame (on the
	/// GPU for frames with a GPU copy and a pixel type that has a GPU form).
	class XRayFixtureOperation : public ML::Operation
	{
	public:
		XRayFixtureOperation();
		XRayFixtureOperation(const XRayFixtureOperation&) = default;
		XRayFixtureOperation(XRayFixtureOperation&&) = default;
		XRayFixtureOperation& operator=(const XRayFixtureOperation&) = default;
		XRayFixtureOperation& operator=(XRayFixtureOperation&&) = default;
		~XRayFixtureOperation() override;

		ML::AdvancedParameter<double, ML::Operation>& radius() { return m_radius; }
		const ML::AdvancedParameter<double, ML::Operation>& radius() const { return m_radius; }

	protected:
		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) override;

	private:
		ML::AdvancedParameter<double, ML::Operation> m_radius{"fixture_radius_tex", 0.5, this, ML::ParamRequired::No};
	};
}
