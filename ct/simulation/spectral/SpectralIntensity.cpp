#include "ct/simulation/spectral/SpectralIntensity.h"

#include "ct/simulation/spectral/SpectralData.h"
#include "ct/simulation/spectral/SpectralIntensityPaths.h"

#include "host/core/Log.h"
#include "host/gl/ImageProgram.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// Samples of the look-up table per material axis.
		constexpr int kSamples = 1000;
		/// GL_R32F: the table is one float channel.
		constexpr unsigned kR32F = 0x822E;
		/// expf(x) is exactly 0 for every float x below this (exp(−104) is less than half the smallest
		/// subnormal float).
		constexpr float kExpUnderflow = -104.0f;
		const char* const kLookUpShader = "OstrelanCT/SpectralXRaySimulationLookUp.frag";

		using MuTables = std::vector<std::vector<float>>;

		/// The density frame that serves output frame i.
		int densityFrame(const SharedImageSet& densities, int i)
		{
			return densities.size() == 1 ? 0 : i;
		}

		/// The pixel type the CPU copy holds (half floats are kept as floats there).
		PixelType cpuType(PixelType t)
		{
			return t == PixelType::HFloat ? PixelType::Float : t;
		}

		bool isSelected(const SharedImageSet& set, int i)
		{
			return set.selection().isSelected(i, Selection::EmptyIsAll);
		}

		/// Whether the energy-by-energy update of output frame i will run on the GPU, by the rule of the
		/// set-level evaluation: both leaves allow it and the output frame already has a GPU copy.
		bool updateRunsOnGpu(const SharedImageSet& densities, SharedImageSet& intensities, int i)
		{
			using namespace ImageMath;
			const Array<SharedImageSet> out(&intensities);
			const Array<const SharedImageSet> in(&densities);
			const DeviceStrategy tree = minStrategy(out.atFrame(i).deviceStrategy(), in.atFrame(i).deviceStrategy());
			return out.deviceStrategy() != DeviceStrategy::CpuOnly && tree == DeviceStrategy::Any && intensities.get(i)->hasGl();
		}

		/// Refuses operands that the evaluation would misread: a missing density frame, a channel count
		/// other than the number of materials (or more than one output channel), frames of another size, or
		/// densities of another pixel type than the output where a frame is evaluated on the CPU, which reads
		/// every operand as the output's type.
		bool checkOperands(int materials, const SharedImageSet& densities, SharedImageSet& intensities, std::string& why)
		{
			const int n = intensities.size();
			if (densities.empty() || (densities.size() != 1 && densities.size() < n))
			{
				why = "the integrated densities hold " + std::to_string(densities.size()) + " images for " + std::to_string(n) +
					  " intensity images";
				return false;
			}
			for (int i = 0; i < n; ++i)
			{
				if (!isSelected(intensities, i))
					continue;
				const ImageDescriptor& o = intensities.get(i)->descriptor();
				const ImageDescriptor& d = densities.get(densityFrame(densities, i))->descriptor();
				const std::string frame = "image " + std::to_string(i) + ": ";
				if (o.channels != 1)
					why = frame + "the intensities have " + std::to_string(o.channels) + " channels instead of 1";
				else if (d.channels != materials)
					why = frame + "the integrated densities have " + std::to_string(d.channels) + " channels for " +
						  std::to_string(materials) + " materials";
				else if (d.width != o.width || d.height != o.height || d.slices != o.slices)
					why = frame + "the integrated densities and the intensities differ in size";
				else if (cpuType(d.pixelType) != cpuType(o.pixelType) && !updateRunsOnGpu(densities, intensities, i))
					why = frame + "integrated densities of pixel type " + pixelTypeName(d.pixelType) + " cannot be evaluated on the CPU into intensities of pixel type " +
						  pixelTypeName(o.pixelType);
				if (!why.empty())
					return false;
			}
			return true;
		}

		/// A frame the look-up shader can read or write as it is: a 2-D float texture whose stored values are
		/// the original values.
		bool isPlainFloatFrame(const SharedImage& image)
		{
			const ImageDescriptor& d = image.descriptor();
			return (d.pixelType == PixelType::Float || d.pixelType == PixelType::HFloat) && d.slices == 1 && d.scale == 1.0 && d.shift == 0.0;
		}

		/// The table is sampled on the GPU: it needs the calling thread's context and frames the shader
		/// reads and writes without value mapping. Other operands are evaluated energy by energy.
		bool lookUpPossible(const SharedImageSet& densities, const SharedImageSet& intensities)
		{
			if (!GL::hasCurrentContext())
				return false;
			for (int i = 0; i < densities.size(); ++i)
				if (!isPlainFloatFrame(*densities.get(i)))
					return false;
			for (int i = 0; i < intensities.size(); ++i)
				if (isSelected(intensities, i) && !isPlainFloatFrame(*intensities.get(i)))
					return false;
			return true;
		}

		/// Ends of the table axes: axis 0 spans material 0, axis 1 material 1 (0 to 1 for one material).
		struct Range
		{
			std::array<double, 2> lo{0.0, 0.0};
			std::array<double, 2> hi{0.0, 1.0};

			bool isFinite() const
			{
				for (int a = 0; a < 2; ++a)
					if (!std::isfinite(lo[a]) || !std::isfinite(hi[a]) || hi[a] < lo[a])
						return false;
				return true;
			}
		};

		/// Smallest and largest integrated density per material over every image of the set.
		bool densityRange(const SharedImageSet& densities, int materials, Range& range)
		{
			const ImageMath::Array<const SharedImageSet> d(&densities);
			const Eigen::VectorXd lo = d.min();
			const Eigen::VectorXd hi = d.max();
			if (lo.size() != materials || hi.size() != materials)
				return false;
			for (int a = 0; a < materials; ++a)
			{
				range.lo[a] = lo[a];
				range.hi[a] = hi[a];
			}
			return true;
		}

		/// T[i + 1000·L] = Σ_j w_j · exp(min(0, −μ_0[j]·u_i − μ_1[j]·v_L)) in single precision, with u_i and v_L
		/// the samples of the two axes (only the first term and row 0 for one material). Every entry is
		/// independent, so the whole table is one parallel loop: one fork instead of one per row keeps the
		/// fill fast when the machine's cores are busy.
		std::vector<float> fillTable(const Range& range, const MuTables& mu, const std::vector<float>& spectrum)
		{
			const int rows = mu.size() == 1 ? 1 : kSamples;
			std::vector<float> table(size_t(kSamples) * size_t(rows), 0.0f);
			const double factor = double(1.0f / float(kSamples - 1));
			const double step0 = (range.hi[0] - range.lo[0]) * factor;
			const double step1 = (range.hi[1] - range.lo[1]) * factor;
			const float* mu0 = mu[0].data();
			const float* mu1 = mu.size() > 1 ? mu[1].data() : nullptr;
			const float* w = spectrum.data();
			const int bins = int(spectrum.size());
			const int entries = int(table.size());
			float* t = table.data();
#pragma omp parallel for schedule(static)
			for (int p = 0; p < entries; ++p)
			{
				const int i = p % kSamples, L = p / kSamples;
				const float u = float(range.lo[0] + i * step0);
				const float v = float(range.lo[1] + L * step1);
				float sum = 0.0f;
				for (int j = 0; j < bins; ++j)
				{
					float e = (-mu0[j]) * u;
					if (mu1)
						e -= mu1[j] * v;
					// Below the exponent at which expf rounds to 0 the call is skipped: its underflow path (errno
					// and all) would dominate the fill for thick objects at low energies.
					sum += e > kExpUnderflow ? w[j] * std::exp(std::min(0.0f, e)) : w[j] * 0.0f;
				}
				t[p] = sum;
			}
			return table;
		}

		/// x ↦ x·slope + offset sends lo to the centre of the first texel and hi to that of the last; a
		/// constant axis (hi = lo) is sent to the first texel, whose samples all hold the same value.
		void axisMapping(double lo, double hi, int texels, double& slope, double& offset)
		{
			slope = hi > lo ? double(texels - 1) / (double(texels) * (hi - lo)) : 0.0;
			offset = 0.5 / double(texels) - slope * lo;
		}

		bool renderLookUp(const Range& range, const MuTables& mu, const std::vector<float>& spectrum, const SharedImageSet& densities,
						  SharedImageSet& intensities)
		{
			const std::vector<float> table = fillTable(range, mu, spectrum);
			const int rows = int(table.size()) / kSamples;
			GlImage tableImage(PixelType::Float, kSamples, rows, 1, 1, kR32F, table.data());
			GL::ImageProgram program(kLookUpShader, "", false, GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose);
			Eigen::Vector2d slope, offset;
			axisMapping(range.lo[0], range.hi[0], kSamples, slope[0], offset[0]);
			axisMapping(range.lo[1], range.hi[1], rows, slope[1], offset[1]);
			if (mu.size() == 1)
			{
				slope[1] = 0.0;
				offset[1] = 0.5;
			}
			program.enable();
			program.setArgument("u_lookUp", tableImage);
			program.setArgument("u_lenToTexOffset", offset);
			program.setArgument("u_lenToTexSlope", slope);
			bool ok = true;
			for (int i = 0; i < intensities.size() && ok; ++i)
			{
				if (!isSelected(intensities, i))
					continue;
				const GlImage* in = densities.gl(densityFrame(densities, i));
				GlImage* out = intensities.gl(i);
				ok = in && out;
				if (!ok)
					break;
				program.setArgument("u_intDensity", *in);
				ok = program.compute(*out);
				intensities.get(i)->setDirtyGl();
			}
			program.unbindImages(true);
			program.disable();
			if (!ok)
				LOG_ERROR(Spectral::kLogCategory, "The intensity look-up could not be drawn into the intensity images");
			return ok;
		}

	}

	bool Spectral::detail::accumulatePerEnergy(const std::vector<std::vector<float>>& mu, const std::vector<float>& spectrum,
										   const SharedImageSet& densities, SharedImageSet& intensities)
	{
		using namespace ImageMath;
		const LeafSettings settings{false, MagFilter::Nearest, Wrap::ClampToEdge, {0.f, 0.f, 0.f, 0.f}};
		Array<SharedImageSet> out(&intensities, settings);
		const Array<const SharedImageSet> in(&densities, settings);
		bool ok = out.tryAssign(Scalar<float>(0.0f));
		for (size_t j = 0; j < spectrum.size() && ok; ++j)
		{
			std::vector<float> muAtEnergy(mu.size());
			for (size_t k = 0; k < mu.size(); ++k)
				muAtEnergy[k] = mu[k][j];
			const ChannelWiseScalar<float, -1> coefficients(std::move(muAtEnergy));
			const auto exponent = ((-in) * coefficients).channelSum().max(std::numeric_limits<float>::lowest()).min(0);
			ok = out.tryAssign(out + Scalar<float>(spectrum[j]) * exponent.exp());
		}
		if (!ok)
			LOG_ERROR(Spectral::kLogCategory, "The intensities could not be accumulated; the intensity images may hold a partial sum");
		return ok;
	}

	namespace
	{

		bool loadTables(const std::vector<std::string>& materials, const std::vector<float>& energies, MuTables& mu)
		{
			mu.resize(materials.size());
			for (size_t k = 0; k < materials.size(); ++k)
				if (!Spectral::loadMuRho(materials[k], energies, mu[k]))
					return false;
			return true;
		}

		bool convert(const std::vector<std::string>& materials, const std::vector<float>& energies, const std::vector<float>& spectrum,
					 const SharedImageSet& densities, SharedImageSet& intensities)
		{
			const int m = int(materials.size());
			if (m == 0)
			{
				LOG_ERROR(Spectral::kLogCategory, "Polychromatic simulation needs at least one material");
				return false;
			}
			if (m > 4)
			{
				LOG_ERROR(Spectral::kLogCategory, "Polychromatic simulation only supports up to four materials");
				return false;
			}
			if (spectrum.size() > energies.size())
			{
				LOG_ERROR(Spectral::kLogCategory, "The spectrum has " << spectrum.size() << " weights for " << energies.size() << " energies");
				return false;
			}
			MuTables mu;
			if (!loadTables(materials, energies, mu))
			{
				LOG_ERROR(Spectral::kLogCategory, "Could not load material properties. Polychromatic simulation failed");
				return false;
			}
			std::string why;
			if (!checkOperands(m, densities, intensities, why))
			{
				LOG_ERROR(Spectral::kLogCategory, "Polychromatic simulation failed: " << why);
				return false;
			}
			const double tableEntries = std::pow(double(kSamples), double(m));
			const ImageDescriptor& first = densities.get(0)->descriptor();
			const int64_t pixels = int64_t(first.width) * int64_t(first.height) * int64_t(densities.size());
			Range range;
			const bool lookUp = m < 3 && double(pixels) > tableEntries && lookUpPossible(densities, intensities) &&
								densityRange(densities, m, range) && range.isFinite();
			if (lookUp)
			{
				LOG_DEBUG(Spectral::kLogCategory, "Polychromatic intensities by table look-up (" << pixels << " pixels, " << m << " materials)");
				return renderLookUp(range, mu, spectrum, densities, intensities);
			}
			LOG_DEBUG(Spectral::kLogCategory, "Polychromatic intensities energy by energy (" << pixels << " pixels, " << m << " materials)");
			return Spectral::detail::accumulatePerEnergy(mu, spectrum, densities, intensities);
		}
	}

	bool Spectral::intDensityToIntensity(const std::vector<std::string>& materials, const std::vector<float>& energies,
										 const std::vector<float>& spectrum, const SharedImageSet& integratedDensities, SharedImageSet& intensities)
	{
		// Nothing escapes to the caller: a failed reduction, table image, draw or evaluation is a false result.
		try
		{
			return convert(materials, energies, spectrum, integratedDensities, intensities);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kLogCategory, e.what());
		}
		catch (...)
		{
			LOG_ERROR(kLogCategory, "Polychromatic simulation failed with an unknown error");
		}
		return false;
	}
}
