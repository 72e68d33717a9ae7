#pragma once

#include "ct/data/GlobalTransformationGeneratorBase.h"

#include "host/core/Parameter.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// An ideal circular cone-beam scan described by six numbers and one global placement (the
	/// transformation setup); frames are spread evenly over the angle range by persistent index.
	class ParametricGeometryGenerator : public detail::GlobalTransformationGeneratorBase
	{
	public:
		ParametricGeometryGenerator() = default;
		/// The equivalent of a legacy parametric geometry.
		explicit ParametricGeometryGenerator(const ConeBeamGeometry& geometry);
		/// A circular trajectory fitted to the selected frames' current geometry (every frame when the
		/// selection is empty), inverting the generator's own model: each frame's angle follows from its
		/// persistent index. Fewer than three usable frames, or sources on no circle, are reported and
		/// leave the defaults.
		explicit ParametricGeometryGenerator(const SharedImageSet& set);
		ParametricGeometryGenerator(const ParametricGeometryGenerator& other) = default;
		ParametricGeometryGenerator& operator=(const ParametricGeometryGenerator& other);
		~ParametricGeometryGenerator() override;

		/// The legacy geometry converted, a copy of the selected parametric generator, or a fit.
		static ParametricGeometryGenerator getOrFitParametricGeometry(const SharedImageSet& set);

		/// The geometry of the frame with this persistent index and range on a detector of this size (mm).
		GeometryUtils::FullGeometryRepresentation frameGeometry(const Eigen::Vector2i& indexAndRange,
																const Eigen::Vector2d& detectorSize) const;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "ParametricGeometryGenerator"; }

		Parameter<double> p_sourceDetDistance{"sourceDetDistance", 0.0, this};
		Parameter<double> p_sourcePatDistance{"sourcePatDistance", 0.0, this};
		Parameter<double> p_angleRange{"angleRange", 0.0, this};
		Parameter<double> p_detSrcXShift{"detSrcXShift", 0.0, this};
		Parameter<double> p_detRotation{"detRotation", 0.0, this};
		Parameter<Eigen::Vector2d> p_detShear{"detShear", Eigen::Vector2d::Zero(), this};

	protected:
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																						int frame) const override;
		void fit(const SharedImageSet& set);
		/// World-less part of the trajectory: model space (after the placement) to eye space for a frame
		/// angle; the eye sits at the source, looking along −z, x along the detector columns.
		Eigen::Matrix4d trajectory(double thetaDegrees) const;
	};
}
