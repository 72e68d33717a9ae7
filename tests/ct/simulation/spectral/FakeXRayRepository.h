#pragma once

#include "ct/simulation/spectral/SpectralData.h"

#include "host/core/Resource.h"
#include "host/core/ResourceRepository.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Ostrelan::CT::TestSupport
{
	/// A repository named like the X-ray data repository; while it lives it answers instead of the
	/// plug-in's (the last announced repository of a name answers) and it withdraws itself when destroyed.
	class FakeXRayRepository : public Resource::Repository
	{
	public:
		FakeXRayRepository() { Resource::addRepository(this); }
		~FakeXRayRepository() override { Resource::removeRepository(this); }

		std::string name() const override { return Spectral::kXRayDataRepository; }
		bool contains(std::string_view n) const override { return m_entries.find(n) != m_entries.end(); }
		std::optional<ByteBuffer> query(std::string_view n) const override
		{
			auto it = m_entries.find(n);
			if (it == m_entries.end())
				return std::nullopt;
			ByteBuffer b(it->second.size());
			if (!it->second.empty())
				std::memcpy(b.data(), it->second.data(), it->second.size());
			return b;
		}

		void set(const std::string& n, std::string bytes) { m_entries[n] = std::move(bytes); }

		/// An attenuation table "MuRho_<material>.bin" with the given header and values.
		void setTable(const std::string& material, float e0, float step, std::int32_t count, const std::vector<float>& values)
		{
			std::string bytes(12 + 4 * values.size(), '\0');
			std::memcpy(bytes.data(), &e0, 4);
			std::memcpy(bytes.data() + 4, &step, 4);
			std::memcpy(bytes.data() + 8, &count, 4);
			if (!values.empty())
				std::memcpy(bytes.data() + 12, values.data(), 4 * values.size());
			set("MuRho_" + material + ".bin", std::move(bytes));
		}

		/// A table on the grid of the plug-in's tables (1 keV + k·0.5 keV, 999 entries) from a function of
		/// the energy.
		void setTableOf(const std::string& material, const std::function<float(float)>& muRhoOfEnergy)
		{
			std::vector<float> values(999);
			for (int k = 0; k < 999; ++k)
				values[k] = muRhoOfEnergy(1.0f + 0.5f * k);
			setTable(material, 1.0f, 0.5f, 999, values);
		}

	private:
		std::map<std::string, std::string, std::less<>> m_entries;
	};
}
