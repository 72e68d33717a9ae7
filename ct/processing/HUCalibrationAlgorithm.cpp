#include "ct/processing/HUCalibrationAlgorithm.h"

#include "ct/data/CTVolumeInput.h"
#include "ct/processing/HULookupTable.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/lib/Curve.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kHUCalibrationAlgorithmCategory = "CT.Calibration.HUCalibration";
		const char* const kPairsCategory = "HUCalibrationAlgorithm";

		using PairList = HUCalibrationAlgorithm::PairList;

		PairList initialMapping(const SharedImageSet& input)
		{
			const SharedImage* image = input.empty() ? nullptr : input.get(-1);
			const PixelType type = image ? image->descriptor().pixelType : PixelType::UShort;
			if (type == PixelType::Float || type == PixelType::Double || type == PixelType::HFloat)
				return {{0.0, -1024.0}, {4.0, 15359.0}};
			return {{-1024.0, -1024.0}, {15359.0, 15359.0}};
		}

		/// The linear curve through the pairs in their stored order, constant beyond the ends.
		double piecewiseLinear(const PairList& pairs, double v)
		{
			const auto k = std::lower_bound(pairs.begin(), pairs.end(), v,
				[](const std::pair<double, double>& p, double x) { return p.first < x; });
			if (k == pairs.begin())
				return k->second;
			if (k == pairs.end())
				return pairs.back().second;
			const auto& [x0, y0] = *(k - 1);
			const auto& [x1, y1] = *k;
			const double t = (v - x0) / (x1 - x0);
			return (1.0 - t) * y0 + t * y1;
		}

		/// The new 16-bit image: the input's shape, stored value = (HU + 1024) · scale.
		template <typename T>
		std::unique_ptr<TypedImage<uint16_t>> convertPixels(const TypedImage<T>& input, const PairList& pairs, bool spline, bool twelveBit)
		{
			ImageDescriptor d = input.descriptor();
			d.pixelType = PixelType::UShort;
			d.shift = 1024.0;
			d.scale = twelveBit ? 1.0 : 4.0;
			auto output = std::make_unique<TypedImage<uint16_t>>(d);
			if (!output->pointer() && d.size() > 0)
				return nullptr;
			const double upper = twelveBit ? 3071.0 : 15359.75;
			std::optional<Curve> curve;
			if (spline)
			{
				std::vector<double> xs, ys;
				for (const auto& [x, y] : pairs)
				{
					xs.push_back(x);
					ys.push_back(y);
				}
				curve.emplace(xs, ys);
			}
			const ImageDescriptor& in = input.descriptor();
			const T* src = input.pointer();
			uint16_t* dst = output->pointer();
			const int64_t n = int64_t(d.size());
#pragma omp parallel for schedule(static)
			for (int64_t i = 0; i < n; ++i)
			{
				const double v = in.storageToOriginal(double(src[i]));
				double h = curve ? curve->evaluate(v) : piecewiseLinear(pairs, v);
				// NaN passes neither comparison and would be undefined when truncated: it counts as the lowest HU.
				if (!(h >= -1024.0))
					h = -1024.0;
				if (h > upper)
					h = upper;
				dst[i] = static_cast<uint16_t>(d.originalToStorage(h));
			}
			return output;
		}

		std::unique_ptr<TypedImage<uint16_t>> convertImage(const MemImage& image, const PairList& pairs, bool spline, bool twelveBit,
			bool& known)
		{
			known = true;
			auto run = [&](auto tag) -> std::unique_ptr<TypedImage<uint16_t>> {
				using T = decltype(tag);
				const auto* typed = dynamic_cast<const TypedImage<T>*>(&image);
				return typed ? convertPixels(*typed, pairs, spline, twelveBit) : nullptr;
			};
			switch (image.descriptor().pixelType)
			{
			case PixelType::Byte: return run(int8_t());
			case PixelType::UByte: return run(uint8_t());
			case PixelType::Short: return run(int16_t());
			case PixelType::UShort: return run(uint16_t());
			case PixelType::Int: return run(int32_t());
			case PixelType::UInt: return run(uint32_t());
			case PixelType::Float:
			case PixelType::HFloat: return run(float());
			case PixelType::Double: return run(double());
			default: known = false; return nullptr;
			}
		}

		/// Why the pairs cannot make a calibration curve, or empty when they can: every number must be finite
		/// and the values strictly ascending (a repeated value has two HUs, which no curve can take; the value
		/// of a voxel is looked up by binary search over the pairs as stored, so out of order they would map
		/// most voxels to one end of the table without a word).
		std::string pairsProblem(const PairList& pairs)
		{
			std::ostringstream text;
			for (size_t k = 0; k < pairs.size(); ++k)
			{
				const auto& [value, hu] = pairs[k];
				if (!std::isfinite(value) || !std::isfinite(hu))
				{
					text << "The calibration pair " << k + 1 << " (" << value << " " << hu << ") is not a pair of finite numbers";
					return text.str();
				}
				if (k == 0)
					continue;
				if (value == pairs[k - 1].first)
				{
					text << "The calibration pairs " << k << " and " << k + 1 << " share the value " << value
						 << ": each value may have one HU only";
					return text.str();
				}
				if (value < pairs[k - 1].first)
				{
					text << "The calibration pairs must be in ascending order of value: pair " << k + 1 << " (" << value
						 << ") follows " << pairs[k - 1].first;
					return text.str();
				}
			}
			return {};
		}

		/// Reads a deprecated key into its parameter, with the warning that names the current key.
		template <typename T>
		void readDeprecated(const Properties& properties, const char* oldKey, Parameter<T>& parameter)
		{
			T value = parameter.value();
			if (!properties.param(oldKey, value))
				return;
			LOG_WARN(kHUCalibrationAlgorithmCategory, "Deprecated parameter detected: \"" << oldKey << "\". Please use \"" << parameter.name() << "\" instead.");
			parameter = value;
		}
	}

	HUCalibrationAlgorithm::HUCalibrationAlgorithm(SharedImageSet& input)
		: p_valueToHUmapping("valueToHUmapping", initialMapping(input), this)
		, m_input(input)
	{
		p_lutFile.setParamType(PropertiesDetail::TypeFilePath);
		p_lutFile.setAttribute("type", "OpenFile");
		// Recorded so that a settings form that sees these keys nested in another algorithm's block (the
		// post-processing's "HUCalibration") offers check boxes, not 0/1 numbers.
		p_useSplineInterp.setParamType(PropertiesDetail::TypeBool);
		p_convertTo12Bit.setParamType(PropertiesDetail::TypeBool);
		p_lutFile.setAttribute("filter", "Any files (*);;Text files (*.txt)");
	}

	HUCalibrationAlgorithm::~HUCalibrationAlgorithm() = default;

	bool HUCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 1)
			return false;
		// A reconstruction of one slice is held as a 2-D image; it is calibrated like any volume.
		SharedImageSet* volume = ctVolumeInput(data);
		if (!volume)
			return false;
		if (algorithm)
			*algorithm = new HUCalibrationAlgorithm(*volume);
		return true;
	}

	void HUCalibrationAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		const PairList before = p_valueToHUmapping.value();
		const std::string lutFileBefore = p_lutFile.value();
		Algorithm::configure(properties);
		readDeprecated(*properties, "useSplineInterpolation", p_useSplineInterp);
		readDeprecated(*properties, "Hounsfield unit mappings", p_valueToHUmapping);
		readDeprecated(*properties, "Hounsfield LUT", p_lutFile);
		// A path that can never be a table (a folder, a device, a pipe, a file far larger than a table) is
		// refused now rather than read when the calibration runs: a device or pipe would be read without
		// end. A file that does not exist yet is left for the run to report.
		if (const std::string lutFile = p_lutFile.value(); !lutFile.empty() && lutFile != lutFileBefore)
			if (const std::string problem = HULookupTable::fileProblem(lutFile); !problem.empty() && problem != "no such file")
			{
				LOG_ERROR(kPairsCategory, "The LUT file " << lutFile << " is not taken: " << problem << "; it stays \"" << lutFileBefore << "\"");
				p_lutFile = lutFileBefore;
			}
		// Pairs that make no curve are refused here, the mapping before stays: a non-finite pair would map
		// every voxel to one value.
		if (const std::string problem = pairsProblem(p_valueToHUmapping.value());
			!problem.empty() && p_valueToHUmapping.value() != before)
		{
			LOG_ERROR(kPairsCategory, problem << "; the mapping is left as it was");
			p_valueToHUmapping = before;
		}
	}

	void HUCalibrationAlgorithm::configuration(Properties* properties) const { Algorithm::configuration(properties); }

	void HUCalibrationAlgorithm::compute()
	{
		setStatus(Running);
		const std::string lutFile = p_lutFile.value();
		if (!lutFile.empty())
		{
			LOG_INFO(kHUCalibrationAlgorithmCategory, "LUT file given. Additional \"Hounsfield unit mappings\" will be ignored.");
			std::string error;
			PairList pairs = HULookupTable::load(lutFile, &error);
			if (!error.empty())
			{
				LOG_ERROR(kPairsCategory, error);
				return;
			}
			LOG_INFO(kHUCalibrationAlgorithmCategory, "Loaded LUT from " << lutFile);
			p_valueToHUmapping = pairs;
		}
		const PairList pairs = p_valueToHUmapping.value();
		if (pairs.size() < 2)
		{
			LOG_ERROR(kPairsCategory, "At least two calibration pairs are required");
			return;
		}
		if (const std::string problem = pairsProblem(pairs); !problem.empty())
		{
			LOG_ERROR(kPairsCategory, problem);
			return;
		}
		Progress::Task task(progress(), 0, "Applying HU calibration...");
		if (m_input.empty())
			return;
		const MemImage* image = m_input.mem(-1);
		if (!image)
			return;
		bool known = false;
		std::unique_ptr<TypedImage<uint16_t>> converted = convertImage(*image, pairs, p_useSplineInterp, p_convertTo12Bit, known);
		if (!known || !converted)
			return;

		std::unique_ptr<SharedImageSet> output = m_input.clone(SharedImageSet::WithoutImages);
		output->add(std::unique_ptr<MemImage>(std::move(converted)));
		const SharedImage* source = m_input.get(-1);
		output->setModality(m_input.modality());
		output->setMatrix(source->matrix(), 0);
		output->setMask(source->mask(), 0);
		output->setDeformation(source->deformation(), 0);
		m_output = std::move(output);
		setStatus(Success);
	}

	OwningDataList HUCalibrationAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
