/*
 * Looks up catalogue entries and makes algorithms from them. The instantiate methods find a
 * descriptor by its full id and call its creator, which for registered entries runs createGuarded;
 * the queries filter the descriptors by their io flag and test. The returned descriptor pointers
 * point into m_descriptors, so a later registration can invalidate them.
 */
#include "host/lib/AlgorithmFactory.h"

namespace Ostrelan
{
	AlgorithmFactory::AlgorithmFactory(std::string prefix, bool listed)
		: m_prefix(std::move(prefix))
		, m_listed(listed)
	{
	}

	std::unique_ptr<Algorithm> AlgorithmFactory::createGuarded(const std::string& fullId, const std::string& name,
															   const std::optional<Properties>& preset,
															   const std::function<Algorithm*(const DataList&)>& make,
															   const DataList& data)
	{
		std::unique_ptr<Algorithm> algorithm;
		try
		{
			// Exceptions not derived from std::exception pass on to the caller.
			algorithm.reset(make(data));
		}
		catch (const std::exception& e)
		{
			Log::log(4, "", "Cannot create algorithm " + name + ": " + e.what(), "", -1);
			return nullptr;
		}
		if (!algorithm)
			return nullptr;
		// The display name is the last piece of the menu path.
		const size_t separator = name.rfind(';');
		// For "Filter;Smooth" the separator is at 6 and the display name is "Smooth".
		const std::string displayName = separator == std::string::npos ? name : name.substr(separator + 1);
		algorithm->setFactoryInfo(Algorithm::FactoryInfo(fullId, displayName, data));
		if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
			io->configureFromGlobalSettings();
		// Applied last, so that a preset value can override one taken from the global IO settings.
		if (preset)
			algorithm->configure(&*preset);
		return algorithm;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::ioAlgorithmDescriptors() const
	{
		std::vector<const Descriptor*> result;
		for (const auto& d : m_descriptors)
			if (d.io)
				result.push_back(&d);
		return result;
	}

	const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& id, bool addPrefix) const
	{
		// With prefix "A", id "B" is looked up as "A.B"; an empty prefix adds no dot, as at
		// registration.
		const std::string fullId = (addPrefix && !m_prefix.empty()) ? m_prefix + "." + id : id;
		for (const auto& d : m_descriptors)
			if (d.id == fullId)
				return &d;
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> result;
		// An entry without a test is left out, since calling an empty std::function would throw.
		for (const auto& d : m_descriptors)
			if (!d.io && d.test && d.test(data))
				result.push_back(&d);
		return result;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> result;
		for (const auto& d : m_descriptors)
			if (d.io && d.test && d.test(data))
				result.push_back(&d);
		return result;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const std::string& location) const
	{
		std::vector<const Descriptor*> result;
		const DataList none;
		for (const auto& d : m_descriptors)
		{
			if (!d.io || !d.create)
				continue;
			// canLoad needs an instance, so one is made here and deleted at the end of the
			// iteration. If creation gives null, the cast gives null too and the entry is left
			// out.
			std::unique_ptr<Algorithm> algorithm = d.create(none);
			auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
			if (io && io->canLoad(location))
				result.push_back(&d);
		}
		return result;
	}

	std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(id);
		if (!d || !d->create)
			return nullptr;
		return d->create(data);
	}

	std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(id);
		if (!d || !d->io || !d->create)
			return nullptr;
		std::unique_ptr<Algorithm> algorithm = d->create(data);
		if (!dynamic_cast<IoAlgorithm*>(algorithm.get()))
			return nullptr;
		// The dynamic_cast above proved the type. On a mismatch the local pointer still owns the
		// algorithm and deletes it.
		return std::unique_ptr<IoAlgorithm>(static_cast<IoAlgorithm*>(algorithm.release()));
	}
}
