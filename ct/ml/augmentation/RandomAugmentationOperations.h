#pragma once

#include "ct/ml/augmentation/XRayFixtureOperation.h"
#include "ct/ml/augmentation/XRaySamplingOperation.h"
#include "ct/ml/augmentation/XRayUndoLogConversionOperation.h"

#include "host/ml/AdvancedParameter.h"
#include "host/ml/RandomOperation.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// `XRaySamplingOperation` with a random grid per augmented item: the rotation uniform in
	/// ±"abs_rotation_range" degrees, each centre component 0.5 plus a value uniform in
	/// ±"center_offset_range", and the stretching (s, s·a) with s uniform in "scale_range" and a uniform
	/// in "aspect_ratio_range" (drawn in that order). "abs_rotation_range" is required, and so is the
	/// wrapped operation's "direction_field_name".
	class RandomXRaySamplingOperation : public ML::RandomOperation<XRaySamplingOperation>
	{
	public:
		RandomXRaySamplingOperation();
		~RandomXRaySamplingOperation() override;

		using ML::RandomOperation<XRaySamplingOperation>::randomizeOperation;
		void randomizeOperation(const ML::DataItem& item) override;

	private:
		ML::AdvancedParameter<double, ML::Operation> m_absRotationRange{"abs_rotation_range", 0.0, this, ML::ParamRequired::Yes};
		ML::AdvancedParameter<double, ML::Operation> m_centerOffsetRange{"center_offset_range", 0.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation> m_scaleRange{"scale_range", Eigen::Vector2d(1.0, 1.0), this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation> m_aspectRatioRange{"aspect_ratio_range", Eigen::Vector2d(1.0, 1.0), this,
																				 ML::ParamRequired::No};
	};

	/// `XRayFixtureOperation` with a radius uniform in "fixture_radius_tex_range" (required) per augmented
	/// item.
	class RandomXRayFixtureOperation : public ML::RandomOperation<XRayFixtureOperation>
	{
	public:
		RandomXRayFixtureOperation();
		~RandomXRayFixtureOperation() override;

		using ML::RandomOperation<XRayFixtureOperation>::randomizeOperation;
		void randomizeOperation(const ML::DataItem& item) override;

	private:
		ML::AdvancedParameter<Eigen::Vector2d, ML::Operation> m_radiusRange{"fixture_radius_tex_range", Eigen::Vector2d(0.5, 0.5), this,
																			ML::ParamRequired::Yes};
	};

	/// `XRayUndoLogConversionOperation` applied to the share "probability" of the items; it draws nothing
	/// else.
	class RandomXRayUndoLogConversionOperation : public ML::RandomOperation<XRayUndoLogConversionOperation>
	{
	public:
		RandomXRayUndoLogConversionOperation();
		~RandomXRayUndoLogConversionOperation() override;

		using ML::RandomOperation<XRayUndoLogConversionOperation>::randomizeOperation;
		void randomizeOperation(const ML::DataItem& item) override;
	};
}
