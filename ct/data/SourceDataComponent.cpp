/*
 * Implements the per-frame X-ray source position: change forwarding, tolerant comparison and
 * lookup in a set. The lookups go through the set's elementwise components, and getOrCreate is the
 * one that can add a component.
 */
#include "ct/data/SourceDataComponent.h"

#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Ostrelan::CT
{
	SourceDataComponent::SourceDataComponent() { forwardChanges(); }

	SourceDataComponent::SourceDataComponent(const SourceDataComponent& other)
		: DataComponent<SourceDataComponent>(other)
		, p_locationSourceInDetectorSpace(other.p_locationSourceInDetectorSpace)
	{
		// The connection captures `this`, so a copy makes its own instead of taking over the one
		// of other.
		forwardChanges();
	}

	SourceDataComponent& SourceDataComponent::operator=(const SourceDataComponent& other)
	{
		if (this != &other)
			p_locationSourceInDetectorSpace = other.p_locationSourceInDetectorSpace;
		return *this;
	}

	SourceDataComponent::~SourceDataComponent() = default;

	void SourceDataComponent::forwardChanges()
	{
		// The component's own change signal tells observers of the frame that its geometry moved.
		signalParametersChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
	}

	bool SourceDataComponent::operator==(const SourceDataComponent& other) const
	{
		const Eigen::Vector3d& a = p_locationSourceInDetectorSpace.value();
		const Eigen::Vector3d& b = other.p_locationSourceInDetectorSpace.value();
		// The factor is 1e-12 squared, matching the squared lengths: at a length of 1000, a
		// difference up to 1e-9 passes. Taking the smaller length keeps the test symmetric, and
		// `<=` makes two zero vectors equal.
		return (a - b).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
	}

	SourceDataComponent* SourceDataComponent::get(SharedImageSet& set, int frame)
	{
		return set.elementwiseComponents().element(frame).get<SourceDataComponent>();
	}

	const SourceDataComponent* SourceDataComponent::get(const SharedImageSet& set, int frame)
	{
		return set.elementwiseComponents().element(frame).get<SourceDataComponent>();
	}

	SourceDataComponent* SourceDataComponent::getOrCreate(SharedImageSet& set, int frame)
	{
		if (frame < 0 || frame >= set.elementwiseComponents().size())
			return nullptr;
		return set.mutableComponents(frame).getOrCreate<SourceDataComponent>();
	}
}
