/*
 * Gives linear operators their common base: two borrowed set pointers, float work sets cloned from
 * them, and a list entry point that ends in the virtual image form of apply. Copies refer to the
 * same sets, and nothing here frees them.
 */
#include "ct/reconstruction/operators/LinearOperator.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	LinearOperator::LinearOperator(const SharedImageSet* domain, const SharedImageSet* range)
		: m_domain(domain)
		, m_range(range)
	{
	}

	// Block is default-constructed, so a copy takes over nothing held in that base.
	LinearOperator::LinearOperator(const LinearOperator& other)
		: Block()
		, Configurable(other)
		, m_domain(other.m_domain)
		, m_range(other.m_range)
	{
	}

	LinearOperator& LinearOperator::operator=(const LinearOperator& other)
	{
		Configurable::operator=(other);
		m_domain = other.m_domain;
		m_range = other.m_range;
		return *this;
	}

	// The destructor is pure virtual but still needs this body, because derived destructors call
	// it.
	LinearOperator::~LinearOperator() = default;

	Status LinearOperator::runBlock(DataList& in, DataList& out)
	{
		if (out.size() == 0)
			out.add(createRangeSis().release());
		if (in.size() != 1 || out.size() != 1)
			return Status::InvalidInput;
		// A single list entry need not be an image set, so the sets are counted separately.
		const std::vector<SharedImageSet*> inSets = in.getImages(Data::AnyKind, Data::AnyModality);
		const std::vector<SharedImageSet*> outSets = out.getImages(Data::AnyKind, Data::AnyModality);
		if (inSets.size() != 1 || outSets.size() != 1)
			return Status::InvalidInput;
		return apply(*inSets.front(), *outSets.front(), nullptr);
	}

	std::unique_ptr<SharedImageSet> LinearOperator::createDomainSis() const
	{
		if (!m_domain)
			return nullptr;
		return detail::cloneContainer(*m_domain, PixelType::Float, 0);
	}

	std::unique_ptr<SharedImageSet> LinearOperator::createRangeSis() const
	{
		if (!m_range)
			return nullptr;
		return detail::cloneContainer(*m_range, PixelType::Float, 0);
	}

	std::unique_ptr<LinearOperatorAdjointWrapper> LinearOperator::adjoint() const
	{
		return std::make_unique<LinearOperatorAdjointWrapper>(clone());
	}
}
