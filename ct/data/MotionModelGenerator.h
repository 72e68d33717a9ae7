/*
 * Declares a generator that wraps another one and displaces its geometry through a motion model.
 * The model's counts determine how many control point parameters exist; the generator owns these
 * parameters, and a stored signal connection lets model changes resize the lists.
 */
#pragma once

#include "ct/data/RelativeGeneratorMixin.h"
#include "ct/data/RelativeTransformationConfig.h"

#include "host/core/Parameter.h"
#include "host/core/SubProperty.h"
#include "host/lib/MotionModel.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Ostrelan::CT
{
	/// The wrapped generator's geometry moved by a smooth motion: each frame's world-to-detector matrix
	/// is combined with that frame's transformation from a host `MotionModel`, whose control points are
	/// offered as ordinary settings ("controlPointTransform-i", "controlPointLocation-j").
	class MotionModelGenerator : public detail::RelativeGeneratorMixin<GeometryGenerator>
	{
	public:
		MotionModelGenerator();
		explicit MotionModelGenerator(const SharedImageSet& set);
		MotionModelGenerator(const MotionModelGenerator& other);
		~MotionModelGenerator() override;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "MotionModelGenerator"; }
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		int numControlPointTransforms() const { return int(m_transforms.size()); }
		int numControlPointLocations() const { return int(m_locations.size()); }
		// The index is not checked and must lie below numControlPointTransforms(). The reference
		// ends when a model change drops or rebuilds the parameter, so do not keep it across such
		// a change.
		Parameter<Eigen::Matrix4d>& controlPointTransform(int i) { return *m_transforms[size_t(i)]; }
		Parameter<double>& controlPointLocation(int j) { return *m_locations[size_t(j)]; }

		SubProperty<RelativeTransformationConfig> p_transformationConfig{"transformationConfig", RelativeTransformationConfig(), this};
		SubProperty<MotionModel> p_motionModel{"motionModel", MotionModel(1), this};

	protected:
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																						int frame) const override;
		void connectSignals();
		void updateControlPoints();

		// Held by pointer because registration uses the parameter's address, which must not move
		// when the vector reallocates.
		std::vector<std::unique_ptr<Parameter<Eigen::Matrix4d>>> m_transforms;
		std::vector<std::unique_ptr<Parameter<double>>> m_locations;
		// Kept so that the destructor can disconnect the lambda that captures this.
		std::shared_ptr<SignalConnection> m_modelConnection;
	};
}
