/*
 * Reads attenuation tables and tube spectra from a resource repository, where the name of each
 * resource is put together from the request. Attenuation tables carry a header with their energy
 * grid and are interpolated to the energies asked for. Spectra are bare value lists whose energies
 * are computed from the bin width, and only a stored combination of settings can be loaded.
 */
#include "ct/simulation/spectral/SpectralData.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		std::string printed(float value)
		{
			char buffer[64];
			std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(value));
			return buffer;
		}

		/// Header and values of an attenuation table, read from the resource's little-endian bytes.
		struct MuRhoTable
		{
			float e0 = 0;
			float step = 0;
			std::vector<float> values;
		};

		/// Nothing when the bytes are not a complete table: fewer than 12 bytes, a negative count, fewer
		/// values than the count promises, or an energy step that is not a positive number.
		std::optional<MuRhoTable> parseMuRhoTable(const ByteBuffer& bytes)
		{
			if (bytes.size() < 12)
				return std::nullopt;
			MuRhoTable table;
			std::int32_t count = 0;
			std::memcpy(&table.e0, bytes.data(), 4);
			std::memcpy(&table.step, bytes.data() + 4, 4);
			std::memcpy(&count, bytes.data() + 8, 4);
			// The sign is tested before the cast, since a negative count would turn into a huge
			// size. Dividing the byte count instead of multiplying the value count rules out an
			// overflow. A count of 0 is accepted.
			if (count < 0 || (bytes.size() - 12) / 4 < static_cast<size_t>(count) || !(table.step > 0.0f))
				return std::nullopt;
			table.values.resize(static_cast<size_t>(count));
			if (count > 0)
				std::memcpy(table.values.data(), bytes.data() + 12, table.values.size() * 4);
			return table;
		}
	}

	std::string toTrimmedString(float value)
	{
		std::string text = printed(value);
		// The decimal point stops this loop, so zeros of the whole part survive: 100.000000
		// becomes "100." and then "100".
		while (!text.empty() && text.back() == '0')
			text.pop_back();
		if (!text.empty() && text.back() == '.')
			text.pop_back();
		return text.empty() ? "0" : text;
	}

	bool Spectral::loadMuRho(const std::string& material, const std::vector<float>& energies, std::vector<float>& muRho)
	{
		const std::string name = "MuRho_" + material + ".bin";
		const std::optional<ByteBuffer> bytes = Resource::query(kXRayDataRepository, name);
		if (!bytes)
		{
			LOG_ERROR(kLogCategory, "Could not load mass attenuation of " << material);
			return false;
		}
		const std::optional<MuRhoTable> table = parseMuRhoTable(*bytes);
		if (!table)
		{
			LOG_ERROR(kLogCategory, "File " << name << " does not contain any data");
			return false;
		}
		// Failures above leave muRho untouched. From here on it has one entry per energy, and an
		// energy out of range leaves the entries before it already filled.
		muRho.resize(energies.size());
		const int n = static_cast<int>(table->values.size());
		const float eMax = static_cast<float>(n - 1) * table->step + table->e0;
		for (size_t k = 0; k < energies.size(); ++k)
		{
			const float e = energies[k];
			// Written so that a NaN energy counts as out of range too.
			if (!(e >= table->e0 && e <= eMax))
			{
				LOG_ERROR(kLogCategory, "Mass attenuation coeffiecients are available for the energy range: ["
											<< printed(table->e0) << ", " << printed(eMax) << "]. Requested energy "
											<< printed(e) << " is out of range");
				return false;
			}
			const int i = static_cast<int>((e - table->e0) / table->step);
			// The last table energy has no right neighbour to blend with. With e0 = 10, a step of
			// 0.5 and three values the range is 10 to 11: energy 10.75 gives i = 1 and t = 0.5,
			// while 11 gives i = 2 and takes the last value directly.
			if (i >= n - 1)
			{
				muRho[k] = table->values[n - 1];
				continue;
			}
			const float t = (e - (static_cast<float>(i) * table->step + table->e0)) / table->step;
			muRho[k] = (1.0f - t) * table->values[i] + t * table->values[i + 1];
		}
		return true;
	}

	bool Spectral::loadXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum)
	{
		// Trimming makes the name independent of printed decimals: 120 kV, 12 degrees and a step
		// of 0.5 give "Spectrum_kV120_anodeAngle12_dE0.5.bin".
		const std::string name = "Spectrum_kV" + toTrimmedString(kV) + "_anodeAngle" + toTrimmedString(anodeAngle) + "_dE"
							   + toTrimmedString(dE) + ".bin";
		const std::optional<ByteBuffer> bytes = Resource::query(kXRayDataRepository, name);
		if (!bytes)
		{
			LOG_WARN(kLogCategory, "Spectrum with tube voltage = " << toTrimmedString(kV) << " kV and anode angle = "
																	<< toTrimmedString(anodeAngle) << "degree not available in repository");
			return false;
		}
		// There is no header, so the size alone gives the number of bins, and leftover bytes that
		// do not fill a float are ignored.
		const size_t n = bytes->size() / 4;
		energies.resize(n);
		for (size_t k = 0; k < n; ++k)
			energies[k] = (static_cast<float>(k + 1) + 0.5f) * dE;
		spectrum.resize(n);
		if (n > 0)
			std::memcpy(spectrum.data(), bytes->data(), n * 4);
		return true;
	}
}
