/*
 * Gives the per-frame detector component its copying, comparison and lookup. Each constructor
 * links parameter changes to the component's own change signal, so a write to either parameter
 * reaches the component's observers. The lookups go through the set's per-frame component lists,
 * and only getOrCreate may add an entry.
 */
#include "ct/data/DetectorDataComponent.h"

#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Ostrelan::CT
{
	DetectorDataComponent::DetectorDataComponent() { forwardChanges(); }

	DetectorDataComponent::DetectorDataComponent(const DetectorDataComponent& other)
		: DataComponent<DetectorDataComponent>(other)
		, p_matrixWorldToDetector(other.p_matrixWorldToDetector)
		, p_persistentIndexAndRange(other.p_persistentIndexAndRange)
	{
		// The forwarding lambda captures this object, so a copy needs its own connection.
		// Assignment needs none, as its target was connected on construction.
		forwardChanges();
	}

	DetectorDataComponent& DetectorDataComponent::operator=(const DetectorDataComponent& other)
	{
		if (this != &other)
		{
			p_matrixWorldToDetector = other.p_matrixWorldToDetector;
			p_persistentIndexAndRange = other.p_persistentIndexAndRange;
		}
		return *this;
	}

	DetectorDataComponent::~DetectorDataComponent() = default;

	void DetectorDataComponent::forwardChanges()
	{
		signalParametersChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
	}

	bool DetectorDataComponent::operator==(const DetectorDataComponent& other) const
	{
		const Eigen::Matrix4d& a = p_matrixWorldToDetector.value();
		const Eigen::Matrix4d& b = other.p_matrixWorldToDetector.value();
		// Both sides are squared, hence 1e-24 for 1e-12: near the identity, whose squared norm is
		// 4, the squared difference may reach 4e-24. With <=, two zero matrices compare equal.
		const bool matricesEqual = (a - b).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
		return matricesEqual && p_persistentIndexAndRange.value() == other.p_persistentIndexAndRange.value();
	}

	DetectorDataComponent* DetectorDataComponent::get(SharedImageSet& set, int frame)
	{
		return set.elementwiseComponents().element(frame).get<DetectorDataComponent>();
	}

	const DetectorDataComponent* DetectorDataComponent::get(const SharedImageSet& set, int frame)
	{
		return set.elementwiseComponents().element(frame).get<DetectorDataComponent>();
	}

	DetectorDataComponent* DetectorDataComponent::getOrCreate(SharedImageSet& set, int frame)
	{
		if (frame < 0 || frame >= set.elementwiseComponents().size())
			return nullptr;
		return set.mutableComponents(frame).getOrCreate<DetectorDataComponent>();
	}
}
