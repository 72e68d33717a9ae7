/*
 * Supplies what all generator kinds share: saving the kind with its settings, computing the
 * geometry of one frame or of the whole set, comparing generators, and offering the numeric
 * settings as a vector. The whole-set form calls the one-frame form, which calls the kind's own
 * computation and then puts the frame's stored index into the result. createParameterWrapper()
 * walks through the registered parameters and wraps them by type.
 */
#include "ct/data/GeometryGenerator.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryGeneratorParameterWrapper.h"
#include "ct/data/RelativeTransformationSetupWrapper.h"

#include "host/core/Properties.h"
#include "host/core/String.h"
#include "host/core/SubProperty.h"
#include "host/lib/MatrixParameterWrapper.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/VectorParameterWrapper.h"

#include <charconv>
#include <optional>

namespace Ostrelan::CT
{
	// The base keeps nothing of the set.
	GeometryGenerator::GeometryGenerator(const SharedImageSet&) {}

	// The destructor is pure virtual but still needs this body, since the destructors of derived
	// classes call it.
	GeometryGenerator::~GeometryGenerator() = default;

	void GeometryGenerator::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("id", id());
		properties->setParamAttributes("id", Properties::Attributes{{"hidden", "true"}});
		Configurable::configuration(properties);
	}

	GeometryUtils::FullGeometryRepresentation GeometryGenerator::computeFullGeometryRepresentation(const SharedImageSet& set,
																								   int frame) const
	{
		GeometryUtils::FullGeometryRepresentation r = computeFullGeometryRepresentationImpl(set, frame);
		// The index stored with the frame replaces whatever the kind returned; without a detector
		// component the kind's own value stays.
		if (const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame))
			r.persistentIndexAndRange = detector->p_persistentIndexAndRange.value();
		return r;
	}

	std::vector<GeometryUtils::FullGeometryRepresentation> GeometryGenerator::computeFullGeometryRepresentation(
		const SharedImageSet& set) const
	{
		const int n = set.size();
		std::vector<GeometryUtils::FullGeometryRepresentation> result;
		result.reserve(size_t(n));
		for (int i = 0; i < n; ++i)
			result.push_back(computeFullGeometryRepresentation(set, i));
		return result;
	}

	bool GeometryGenerator::operator==(const GeometryGenerator& other) const
	{
		// The ids are compared first, so isEqual() can rely on the other generator being of its
		// own kind.
		return id() == other.id() && isEqual(other);
	}

	namespace
	{
		/// The frame number after the last "-" of a setup's key, read like std::stoi (leading blanks and a
		/// sign accepted, stopping at the first non-digit); nothing when there is no such number.
		std::optional<int> frameNumberOfKey(const std::string& key)
		{
			// "transformationSetup-12" gives 12. The last dash is the separator, so a minus sign
			// cannot be part of the number: "setup--3" gives 3.
			const size_t dash = key.rfind('-');
			if (dash == std::string::npos)
				return std::nullopt;
			size_t begin = dash + 1;
			while (begin < key.size() && std::isspace(static_cast<unsigned char>(key[begin])))
				++begin;
			// std::from_chars does not accept a leading plus sign, so it is skipped by hand.
			if (begin < key.size() && key[begin] == '+')
				++begin;
			int value = 0;
			const auto [ptr, ec] = std::from_chars(key.data() + begin, key.data() + key.size(), value);
			// A number too large for int sets the error code and gives nothing as well.
			if (ec != std::errc() || ptr == key.data() + begin)
				return std::nullopt;
			return value;
		}

		std::string words(const std::string& name)
		{
			std::string result;
			for (const std::string& w : String::splitCamelCase(name))
				result += (result.empty() ? "" : " ") + w;
			return result;
		}
	}

	std::unique_ptr<ParameterWrapperBase> GeometryGenerator::createParameterWrapper(SharedImageSet& set) const
	{
		auto wrapper = std::make_unique<GeometryGeneratorParameterWrapper>(set);
		const Selection selection = set.selection();
		// The order of parameters() decides the order of the values in the vector. Settings of
		// types not listed here are left out.
		for (ParameterBase* p : parameters())
		{
			if (auto* d = dynamic_cast<Parameter<double>*>(p))
				wrapper->addParamWrapper(*d);
			else if (auto* v2 = dynamic_cast<Parameter<Eigen::Vector2d>*>(p))
				wrapper->addParamWrapper(*v2);
			else if (auto* v3 = dynamic_cast<Parameter<Eigen::Vector3d>*>(p))
				wrapper->addParamWrapper(*v3);
			else if (auto* m = dynamic_cast<Parameter<Eigen::Matrix4d>*>(p))
				wrapper->addParamWrapper(*m);
			else if (auto* setup = dynamic_cast<SubProperty<RelativeTransformationSetupWrapper>*>(p))
			{
				const std::string& key = setup->name();
				// Setups of frames outside the selection are skipped, so they are not optimised. A
				// setup whose name holds no frame number is kept whatever the selection.
				if (const std::optional<int> frame = frameNumberOfKey(key); frame && !selection.isSelected(*frame, Selection::EmptyIsAll))
					continue;
				RelativeTransformationSetupWrapper& s = setup->value();
				const std::string prefix = words(key) + " ";
				// Only the values in use are offered: rotation and offset, or else the matrix. The
				// flag is read once, so a wrapper made before the flag changes still refers to the
				// former values.
				if (s.p_useIsoCenterParameters.value())
				{
					wrapper->addParamWrapper(VectorParameterWrapper<Parameter<Eigen::Vector3d>>(
						s.p_isoRotation, prefix + words(s.p_isoRotation.name())));
					wrapper->addParamWrapper(VectorParameterWrapper<Parameter<Eigen::Vector3d>>(
						s.p_isoCenterOffset, prefix + words(s.p_isoCenterOffset.name())));
				}
				else
					wrapper->addParamWrapper(MatrixParameterWrapper<Parameter<Eigen::Matrix4d>>(
						s.p_transformation, prefix + words(s.p_transformation.name())));
			}
		}
		return wrapper;
	}
}
