/*
 * Moves the geometry of a wrapped generator frame by frame, using a motion model whose control
 * points are kept here as parameters. A signal from the model leads to updateControlPoints, which
 * fits the two parameter lists to the model's counts. Computing a frame packs both lists into one
 * vector, applies it to the model and combines the resulting matrix with the wrapped
 * world-to-detector matrix. The model's matrices are therefore shared state that each computation
 * rewrites.
 */
#include "ct/data/MotionModelGenerator.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/RelativeTransformationSetupWrapper.h"

#include "host/core/Properties.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	MotionModelGenerator::MotionModelGenerator() { connectSignals(); }

	MotionModelGenerator::MotionModelGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
		{
			// The replacement stays silent until the blocker's scope ends; the signal is then
			// emitted once by hand. An empty set still gets a model for one frame.
			SignalBlocker blocker(p_motionModel.signalValueChanged);
			p_motionModel.value() = MotionModel(std::max(set.size(), 1));
		}
		p_motionModel.signalValueChanged.emitSignal();
		const MotionModel& model = p_motionModel.value();
		const int nCP = model.numberOfControlPointsToOptimize();
		const int nLoc = model.numberOfControlPointLocationsToOptimize();
		for (int i = 0; i < nCP; ++i)
			m_transforms.push_back(std::make_unique<Parameter<Eigen::Matrix4d>>(
				"controlPointTransform-" + std::to_string(i), Eigen::Matrix4d::Identity(), this));
		// Locations start evenly spaced strictly between 0 and 1: three of them get 0.25, 0.5 and
		// 0.75.
		for (int j = 0; j < nLoc; ++j)
			m_locations.push_back(std::make_unique<Parameter<double>>("controlPointLocation-" + std::to_string(j),
																	  double(j + 1) / double(nLoc + 1), this));
		// Connected last, so nothing above can run updateControlPoints on half-built lists.
		connectSignals();
	}

	MotionModelGenerator::MotionModelGenerator(const MotionModelGenerator& other)
		: RelativeGeneratorMixin(other)
		, p_transformationConfig(other.p_transformationConfig)
		, p_motionModel(other.p_motionModel)
	{
		// The unique pointers force a deep copy. Unlike the parameters created with this as owner,
		// the copies are given none, so each one is registered by hand.
		for (const auto& t : other.m_transforms)
		{
			m_transforms.push_back(std::make_unique<Parameter<Eigen::Matrix4d>>(*t));
			registerParameter(m_transforms.back().get());
		}
		for (const auto& l : other.m_locations)
		{
			m_locations.push_back(std::make_unique<Parameter<double>>(*l));
			registerParameter(m_locations.back().get());
		}
		// The source's connection is tied to its own model and its own this, so the copy needs a
		// new one.
		connectSignals();
	}

	MotionModelGenerator::~MotionModelGenerator()
	{
		// The connected lambda uses this, so it must be cut off before the lists it changes are
		// destroyed.
		if (m_modelConnection)
			m_modelConnection->disconnect();
		m_locations.clear();
		m_transforms.clear();
	}

	std::unique_ptr<GeometryGenerator> MotionModelGenerator::clone() const { return std::make_unique<MotionModelGenerator>(*this); }

	void MotionModelGenerator::connectSignals()
	{
		m_modelConnection = p_motionModel.value().signalParametersChanged.connect(nullptr, [this] { updateControlPoints(); });
	}

	// A shrinking list keeps its leading parameters and their values, while a growing one is
	// rebuilt from defaults: going from 4 to 3 transforms keeps the first three, going from 3 to 4
	// resets all four to identity.
	void MotionModelGenerator::updateControlPoints()
	{
		const MotionModel& model = p_motionModel.value();
		// Clamped before the cast, because a negative count would turn into a huge size_t.
		const size_t nCP = size_t(std::max(model.numberOfControlPointsToOptimize(), 0));
		const size_t nLoc = size_t(std::max(model.numberOfControlPointLocationsToOptimize(), 0));
		if (m_transforms.size() > nCP)
			m_transforms.resize(nCP);
		else if (m_transforms.size() < nCP)
		{
			m_transforms.clear();
			for (size_t i = 0; i < nCP; ++i)
				m_transforms.push_back(std::make_unique<Parameter<Eigen::Matrix4d>>(
					"controlPointTransform-" + std::to_string(i), Eigen::Matrix4d::Identity(), this));
		}
		if (m_locations.size() > nLoc)
			m_locations.resize(nLoc);
		else if (m_locations.size() < nLoc)
		{
			m_locations.clear();
			for (size_t j = 0; j < nLoc; ++j)
				m_locations.push_back(std::make_unique<Parameter<double>>("controlPointLocation-" + std::to_string(j), 0.0, this));
		}
		// Runs even when the count is unchanged, so a model change puts locations back to even
		// spacing, for example 1/3 and 2/3 for two.
		for (size_t j = 0; j < nLoc; ++j)
			m_locations[j]->setValue(double(j + 1) / double(nLoc + 1));
	}

	void MotionModelGenerator::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("numTransformationSetups", p_motionModel.value().numberOfControlPointsToOptimize());
		properties->setParamAttributes("numTransformationSetups", "hidden: true");
		GeometryGenerator::configuration(properties);
	}

	void MotionModelGenerator::configure(const Properties* properties)
	{
		if (!properties)
			return;
		p_transformationConfig.configure(properties);
		// The model comes before the transforms: its change signal may rebuild m_transforms, and
		// the values read next must land in the new list.
		p_motionModel.configure(properties);
		for (auto& t : m_transforms)
			t->configure(properties);
		RelativeGeneratorMixin::configure(properties);
	}

	bool MotionModelGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const MotionModelGenerator*>(&other);
		if (!o)
			return false;
		const auto& a = p_motionModel.value().matrices();
		const auto& b = o->p_motionModel.value().matrices();
		if (a.size() != b.size())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
			if (Ostrelan::detail::valueDiffers(a[i], b[i]))
				return false;
		return true;
	}

	GeometryUtils::FullGeometryRepresentation MotionModelGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																										  int frame) const
	{
		GeometryUtils::FullGeometryRepresentation g = wrappedGeometry(set, frame);
		const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame);
		// The motion is looked up by persistent index, not by position in the set, so a set
		// holding only part of a scan still finds the right matrix. Without a detector component
		// the wrapped geometry's index is used.
		const int d = detector ? detector->p_persistentIndexAndRange.value().x() : g.persistentIndexAndRange.x();
		// Evaluating the model recomputes its per-frame matrices; it announces nothing.
		MotionModel& model = const_cast<MotionModel&>(p_motionModel.value());
		const int nCP = std::max(model.numberOfControlPointsToOptimize(), 0);
		const int nLoc = std::max(model.numberOfControlPointLocationsToOptimize(), 0);
		// Six pose values per control point come first, then the locations. With nCP = 2 and nLoc
		// = 1 there are 13 values: the second transform starts at x[6] and the location sits at
		// x[12]. Entries without a matching parameter stay zero.
		std::vector<double> x(size_t(6 * nCP + nLoc), 0.0);
		for (size_t i = 0; i < m_transforms.size() && i < size_t(nCP); ++i)
			Pose::matToEuler(m_transforms[i]->value(), &x[6 * i]);
		for (size_t j = 0; j < m_locations.size() && j < size_t(nLoc); ++j)
			x[size_t(6 * nCP) + j] = m_locations[j]->value();
		model.applyParameters(int(x.size()), x.data());
		const auto& matrices = model.matrices();
		if (d < 0 || size_t(d) >= matrices.size())
			throw std::runtime_error("MotionModelGenerator: frame " + std::to_string(frame) + " has the persistent index " +
									 std::to_string(d) + ", but the motion model describes " +
									 std::to_string(matrices.size()) + " frames.");
		const Eigen::Matrix4d& motion = matrices[size_t(d)];
		const RelativeTransformationConfig& config = p_transformationConfig.value();
		// With World as reference the motion acts on world points before the wrapped matrix;
		// otherwise it acts afterwards, in detector coordinates.
		const Eigen::Matrix4d W = config.p_reference.value() == RelativeTransformationConfig::World
									  ? Eigen::Matrix4d(g.matrixWorldToDetector * motion)
									  : Eigen::Matrix4d(motion * g.matrixWorldToDetector);
		applyWorldToDetectorChange(g, W, config.p_keepSourceFixedRelativeToDetector.value());
		return g;
	}
}
