#pragma once

#include "host/ml/AdvancedParameter.h"
#include "host/ml/ImageResampler.h"
#include "host/ml/Operation.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Ostrelan::CT
{
	/// Resamples the image elements of a data item onto one new square grid and turns a direction field
	/// along.
	///
	/// The grid is built from the focused image of the first active image element (the reference): as
	/// wide as it and as high as it is wide, its spacing stretched by "side_stretching", turned by
	/// "rotation" degrees about the image's z axis, and moved inside the free margin of the field of view
	/// by "center_tex" (0.5 centres it, 0 and 1 move it by half the margin to either side; an axis whose
	/// new field of view is not smaller than the old one has no margin). Every active image element is
	/// resampled onto that grid and keeps its image count, pixel type and channels. The element named by
	/// "direction_field_name" (empty: none) must be a vector element of float images; its values, read as
	/// (x, y) pairs, are turned by the same angle: (x, y) → (x·c + y·s, y·c − x·s).
	///
	/// Every refusal is an `OperationException` raised before the item changes.
	class XRaySamplingOperation : public ML::Operation
	{
	public:
		XRaySamplingOperation();
		XRaySamplingOperation(const XRaySamplingOperation&) = delete;
		XRaySamplingOperation& operator=(const XRaySamplingOperation&) = delete;
		XRaySamplingOperation(XRaySamplingOperation&& other);
		XRaySamplingOperation& operator=(XRaySamplingOperation&& other);
		~XRaySamplingOperation() override;

		using ML::Operation::process;
		void process(ML::DataItem& item) override;

		ML::AdvancedParameter<std::string, ML::Operation>& directionFieldName() { return m_directionFieldName; }
		ML::AdvancedParameter<double, ML::Operation>& rotation() { return m_rotation; }
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation>& centerTex() { return m_centerTex; }
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation>& sideStretching() { return m_sideStretching; }
		/// The resampler every call uses; null only in an operation that was moved from.
		const ML::ImageResampler* resampler() const { return m_resampler.get(); }

	private:
		ML::AdvancedParameter<std::string, ML::Operation> m_directionFieldName{"direction_field_name", "", this, ML::ParamRequired::Yes};
		ML::AdvancedParameter<double, ML::Operation> m_rotation{"rotation", 0.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation> m_centerTex{"center_tex", Eigen::Vector2d(0.5, 0.5), this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation> m_sideStretching{"side_stretching", Eigen::Vector2d(1.0, 1.0), this,
																			   ML::ParamRequired::No};
		std::unique_ptr<ML::ImageResampler> m_resampler;
	};
}
