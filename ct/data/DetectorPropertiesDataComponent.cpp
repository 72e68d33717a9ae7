/*
 * Stores the detector's shape for a whole image set and answers per-frame questions about it. Both
 * constructors end in setup, which passes parameter changes on to the component's change signal.
 * The per-frame readers tolerate lists that are shorter than the set: a missing offset reads as
 * zero, a missing radius as no value. The static functions find the component in the set's own
 * component list or add it there.
 */
#include "ct/data/DetectorPropertiesDataComponent.h"

#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	DetectorPropertiesDataComponent::DetectorPropertiesDataComponent()
	{
		// The names stand in the order of the Curvature enumerators, 0 to 2; keep both in step.
		p_curvature.setAttribute("values", "FLAT, CYLINDRICAL, FANFLAT");
		p_curvature.setParamType(8);
		setup();
	}

	DetectorPropertiesDataComponent::DetectorPropertiesDataComponent(const DetectorPropertiesDataComponent& other)
		: DataComponent<DetectorPropertiesDataComponent>(other)
		, p_curvature(other.p_curvature)
		, p_curvedOffsets(other.p_curvedOffsets)
		, p_radius(other.p_radius)
	{
		setup();
	}

	DetectorPropertiesDataComponent& DetectorPropertiesDataComponent::operator=(const DetectorPropertiesDataComponent& other)
	{
		// Self-assignment is skipped, so it announces no change.
		if (this != &other)
		{
			// Parameter assignment copies attributes and values and always announces the change.
			p_curvature = other.p_curvature;
			// A listener called for the curvature above still finds the old offsets and radii
			// here.
			p_curvedOffsets = other.p_curvedOffsets;
			p_radius = other.p_radius;
		}
		return *this;
	}

	DetectorPropertiesDataComponent::~DetectorPropertiesDataComponent() = default;

	void DetectorPropertiesDataComponent::setup()
	{
		signalParametersChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
	}

	bool DetectorPropertiesDataComponent::operator==(const DetectorPropertiesDataComponent& other) const
	{
		const auto& a = p_curvedOffsets.value();
		const auto& b = other.p_curvedOffsets.value();
		// Equal sizes are established first, so the loop can index both lists with one counter.
		if (a.size() != b.size() || p_curvature.value() != other.p_curvature.value())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
			if (!(a[i].x() == b[i].x() && a[i].y() == b[i].y()))
				return false;
		return true;
	}

	Eigen::Vector2d DetectorPropertiesDataComponent::curvedOffset(int frame) const
	{
		const auto& offsets = p_curvedOffsets.value();
		// With two entries, frames 0 and 1 read the list, while frame 2 or -1 falls through to the
		// zero offset.
		if (frame >= 0 && size_t(frame) < offsets.size())
			return offsets[size_t(frame)];
		return Eigen::Vector2d::Zero();
	}

	std::optional<double> DetectorPropertiesDataComponent::radius(int frame) const
	{
		const auto& radii = p_radius.value();
		// The list itself is optional, so its presence is tested before its size is read.
		if (radii && frame >= 0 && size_t(frame) < radii->size())
			return double((*radii)[size_t(frame)]);
		return std::nullopt;
	}

	DetectorPropertiesDataComponent* DetectorPropertiesDataComponent::get(SharedImageSet& set)
	{
		return set.components().get<DetectorPropertiesDataComponent>();
	}

	const DetectorPropertiesDataComponent* DetectorPropertiesDataComponent::get(const SharedImageSet& set)
	{
		return set.components().get<DetectorPropertiesDataComponent>();
	}

	DetectorPropertiesDataComponent& DetectorPropertiesDataComponent::getOrCreate(SharedImageSet& set)
	{
		return *set.components().getOrCreate<DetectorPropertiesDataComponent>();
	}

	DetectorPropertiesDataComponent& DetectorPropertiesDataComponent::getOrCreate(const SharedImageSet& set)
	{
		return getOrCreate(const_cast<SharedImageSet&>(set));
	}
}
