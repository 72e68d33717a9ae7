/*
 * Holds a list of transformation setups as named parameters of the generator and stores the list
 * together with its length. Setups are registered with the generator as they are built or copied.
 * On reading, the list first gets its stored length, because the setups must exist before their
 * blocks can be read.
 */
#include "ct/data/PerFrameTransformationGeneratorBase.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::detail
{
	PerFrameTransformationGeneratorBase::PerFrameTransformationGeneratorBase(const SharedImageSet& set)
		: GeometryGenerator(set)
	{
		createSetups(set.size());
	}

	PerFrameTransformationGeneratorBase::PerFrameTransformationGeneratorBase(const PerFrameTransformationGeneratorBase& other)
		: GeometryGenerator(other)
	{
		*this = other;
	}

	PerFrameTransformationGeneratorBase& PerFrameTransformationGeneratorBase::operator=(const PerFrameTransformationGeneratorBase& other)
	{
		if (this != &other)
		{
			m_setups.clear();
			m_setups.reserve(other.m_setups.size());
			for (const auto& e : other.m_setups)
			{
				// The copy is registered with this generator by hand; createSetups instead passes
				// the owner to the entry's constructor.
				m_setups.push_back(std::make_unique<Entry>(*e));
				registerParameter(m_setups.back().get());
			}
		}
		return *this;
	}

	PerFrameTransformationGeneratorBase::~PerFrameTransformationGeneratorBase() { m_setups.clear(); }

	// The count must not be negative: cast to size_t, -1 would ask for a huge reserve.
	void PerFrameTransformationGeneratorBase::createSetups(int count)
	{
		m_setups.clear();
		m_setups.reserve(size_t(count));
		for (int i = 0; i < count; ++i)
			m_setups.push_back(std::make_unique<Entry>("transformationSetup-" + std::to_string(i),
													   RelativeTransformationSetupWrapper(), this));
	}

	void PerFrameTransformationGeneratorBase::configure(const Properties* properties)
	{
		if (!properties)
			return;
		int count = 0;
		if (properties->param("numTransformationSetups", count))
		{
			// With 5 setups, a stored 3 keeps setups 0 to 2 and a stored 8 replaces all five with
			// defaults; a negative count leaves the list as it is.
			if (count < 0)
				LOG_ERROR("CT.GeometryGenerator", "Ignoring a negative number of transformation setups (" << count << ").");
			else if (size_t(count) < m_setups.size())
				m_setups.resize(size_t(count));
			else if (size_t(count) > m_setups.size())
				createSetups(count);
		}
		Configurable::configure(properties);
	}

	void PerFrameTransformationGeneratorBase::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("numTransformationSetups", uint64_t(m_setups.size()));
		properties->setParamAttributes("numTransformationSetups", "hidden: true");
		GeometryGenerator::configuration(properties);
	}
}
