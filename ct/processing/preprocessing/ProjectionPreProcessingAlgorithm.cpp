#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPixelMap.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ProjectionValues.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/processing/preprocessing/CalibrationImages.h"
#include "ct/processing/preprocessing/FlatFieldCorrection.h"
#include "ct/processing/preprocessing/FrameMasks.h"
#include "ct/processing/preprocessing/GainCorrection.h"
#include "ct/processing/preprocessing/HoleFilling.h"
#include "ct/processing/preprocessing/LogConversion.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/core/TextFile.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlImage.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace Ostrelan::CT
{
	using namespace PreProcessing;

	namespace
	{
		const char* const kFileAttributes = "type: 'OpenFile', filter: 'Any files (*);;Raw Files (*.raw *.bin)'";

		/// 2^bits − 1 in double precision.
		double fullRange(int bits) { return std::ldexp(1.0, bits) - 1.0; }

		void warnDeprecated(const char* oldKey, const char* newKey)
		{
			LOG_WARN(kLogCategory, "Deprecated property \"" << oldKey << "\" is used. Please replace with \"" << newKey << "\"");
		}

		/// Reads a value under its deprecated key (with a warning) or else under its current key.
		template <typename T>
		void readAliased(const Properties& p, const char* oldKey, const char* newKey, T& value)
		{
			if (p.param(oldKey, value))
				warnDeprecated(oldKey, newKey);
			else
				p.param(newKey, value);
		}

		/// A calibration file must name a regular file: a missing name would leave the frames uncorrected, a
		/// folder gives nothing, and a device or a pipe would be read without end. Such a path is refused as it
		/// is configured, and the path before stays.
		void keepUsablePath(const char* key, std::string& path, const std::string& before)
		{
			if (path.empty() || path == before)
				return;
			const std::string problem = TextFile::problem(path, UINT64_MAX);
			if (problem.empty())
				return;
			LOG_ERROR(kLogCategory, "The \"" << key << "\" file " << path << " is not taken: " << problem << "; it stays \"" << before << "\".");
			path = before;
		}

		/// Why the file at `path` cannot be a calibration file of frames the size of `frame` (one byte per pixel
		/// for a mask, 1, 2 or 4 for an image), or empty when it can.
		std::string calibrationFileProblem(const std::string& path, const ImageDescriptor& frame, bool mask)
		{
			if (std::string problem = TextFile::problem(path, UINT64_MAX); !problem.empty())
				return "the file " + path + " cannot be used: " + problem;
			std::error_code ec;
			const uint64_t bytes = std::filesystem::file_size(path, ec);
			const uint64_t pixels = uint64_t(frame.width) * uint64_t(frame.height);
			const bool fits = mask ? bytes == pixels : (bytes == pixels || bytes == 2 * pixels || bytes == 4 * pixels);
			if (!ec && fits)
				return {};
			std::ostringstream text;
			text << "the file " << path << " holds " << bytes << " bytes, which fit no " << frame.width << " x " << frame.height
				 << " frame of the input: " << (mask ? "a dead-pixel mask holds one byte per pixel (" : "a calibration image holds ") << pixels;
			if (mask)
				text << " bytes)";
			else
				text << " (8-bit), " << 2 * pixels << " (16-bit) or " << 4 * pixels << " bytes (float)";
			return text.str();
		}

		/// An empty frame like the input frame (a GPU image when the frame has one and the work is not held on
		/// the CPU), or a copy of the frame when no step will write it.
		std::shared_ptr<SharedImage> outputFrame(const SharedImage& frame, bool written, bool forceCPU)
		{
			std::shared_ptr<SharedImage> result;
			const std::shared_ptr<const GlImage> gl = forceCPU ? nullptr : frame.hasGl();
			if (!written)
				result = frame.clone();
			else if (gl)
				result = std::make_shared<SharedImage>(std::make_unique<GlImage>(gl->descriptor()));
			else if (std::unique_ptr<MemImage> mem = MemImage::create(frame.descriptor()))
				result = std::make_shared<SharedImage>(std::move(mem));
			if (result)
				result->setMatrix(frame.matrix());
			return result;
		}
	}

	ProjectionPreProcessingAlgorithm::ProjectionPreProcessingAlgorithm(SharedImageSet& input)
		: m_input(input)
	{
		const SharedImage* reference = input.get(-1);
		if (!reference)
			return;
		const ImageDescriptor& d = reference->descriptor();
		m_bitDepth = int(8 * d.typeSize());
		m_airVal = isIntegerPixelType(d.pixelType) ? fullRange(m_bitDepth) : 1.0;
	}

	ProjectionPreProcessingAlgorithm::~ProjectionPreProcessingAlgorithm() = default;

	bool ProjectionPreProcessingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::Image2D, Data::XRay);
		if (!set)
			set = data.getImage(Data::ImageSet, Data::XRay);
		const SharedImage* reference = set ? set->get(-1) : nullptr;
		if (!reference || reference->descriptor().channels != 1)
			return false;
		if (algorithm)
			*algorithm = new ProjectionPreProcessingAlgorithm(*set);
		return true;
	}

	bool ProjectionPreProcessingAlgorithm::inputIsFloat() const
	{
		const SharedImage* reference = m_input.get(-1);
		return reference && !isIntegerPixelType(reference->descriptor().pixelType);
	}

	void ProjectionPreProcessingAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		p->param("inPlace", m_inPlace);
		p->param("performLogConversion", m_performLogConversion);
		p->param("performGainCorrection", m_performGainCorrection);
		p->param("normalize", m_normalize);
		p->param("forceCPU", m_forceCPU);
		const std::string maskBefore = m_deadPixelMaskPath, flatBefore = m_flatFieldPath, darkBefore = m_darkFieldPath;
		readAliased(*p, "maskFile", "deadPixelMaskPath", m_deadPixelMaskPath);
		readAliased(*p, "gainFile", "flatFieldPath", m_flatFieldPath);
		readAliased(*p, "darkFile", "darkFieldPath", m_darkFieldPath);
		keepUsablePath("deadPixelMaskPath", m_deadPixelMaskPath, maskBefore);
		keepUsablePath("flatFieldPath", m_flatFieldPath, flatBefore);
		keepUsablePath("darkFieldPath", m_darkFieldPath, darkBefore);

		int bitDepth = m_bitDepth;
		readAliased(*p, "depth", "bitDepth", bitDepth);
		const double oldAir = m_airVal, oldMin = m_minVal;
		double airVal = m_airVal;
		p->param("airVal", airVal);
		// A default air value follows a new bit depth unless an air value of its own is configured.
		if (bitDepth != m_bitDepth && m_airVal == fullRange(m_bitDepth) && airVal == m_airVal)
			m_airVal = inputIsFloat() ? 1.0 : fullRange(bitDepth);
		else
			m_airVal = airVal;
		p->param("minVal", m_minVal);
		// The intensities are divided by the air value and mapped over the range from the minimum to it: an
		// air value that is not positive, a value that is not finite or an empty range is refused and the old
		// values stay.
		if (!(m_airVal > 0.0) || m_airVal == m_minVal || !std::isfinite(m_airVal) || !std::isfinite(m_minVal))
		{
			LOG_ERROR(kLogCategory, "The air value must be a positive number other than the minimum value (" << m_airVal << " and " << m_minVal
																											  << "); they stay " << oldAir << " and " << oldMin << ".");
			m_airVal = oldAir;
			m_minVal = oldMin;
		}
		m_bitDepth = bitDepth;

		p->param("loadRotateLeft", m_loadRotateLeft);
		p->param("loadRotateRight", m_loadRotateRight);
		p->param("loadFlipHorizontal", m_loadFlipHorizontal);
		p->param("loadFlipVertical", m_loadFlipVertical);
		p->param("loadDownsample", m_loadDownsample);
		const Eigen::Vector4i croppingBefore = m_cropping;
		p->param("loadCropping", m_cropping);
		// Crops of one axis that add up beyond the largest int leave no pixel of any frame: refused as they
		// are given, the crop before stays. Whether a crop fits the frames is checked when they are processed,
		// as the frames a configuration is later used with may differ.
		const Eigen::Matrix<int64_t, 4, 1> crop = m_cropping.cast<int64_t>();
		if (crop[0] + crop[1] > std::numeric_limits<int>::max() || crop[2] + crop[3] > std::numeric_limits<int>::max())
		{
			LOG_ERROR(kLogCategory, "The cropping values " << m_cropping.transpose() << " leave no pixel of any frame; the cropping stays "
														  << croppingBefore.transpose() << ".");
			m_cropping = croppingBefore;
		}
		// The distance from the gain line within which a pixel counts as an inlier: a negative one takes none.
		double inlierThreshold = m_inlierThreshold;
		if (p->param("inlierThresholdGainCorrection", inlierThreshold))
		{
			if (inlierThreshold >= 0.0 && std::isfinite(inlierThreshold))
				m_inlierThreshold = inlierThreshold;
			else
				LOG_ERROR(kLogCategory, "The gain correction's inlier threshold must be a finite number of at least 0; it stays "
											<< m_inlierThreshold << ".");
		}
		signalParametersChanged.emitSignal();
	}

	void ProjectionPreProcessingAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("inPlace", m_inPlace);
		p->setParam("performLogConversion", m_performLogConversion);
		p->setParam("performGainCorrection", m_performGainCorrection);
		p->setParam("inlierThresholdGainCorrection", m_inlierThreshold);
		p->setParamAttributes("inlierThresholdGainCorrection", "min: 0");
		p->setParam("normalize", m_normalize);
		p->setParam("forceCPU", m_forceCPU);
		for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"deadPixelMaskPath", &m_deadPixelMaskPath},
				 {"flatFieldPath", &m_flatFieldPath}, {"darkFieldPath", &m_darkFieldPath}})
		{
			p->setParam(key, *value);
			p->setParamType(key, 10);
			p->setParamAttributes(key, kFileAttributes);
		}
		p->setParam("bitDepth", m_bitDepth);
		p->setParamAttributes("bitDepth", "min: 1");
		if (inputIsFloat())
			p->setParamAttributes("bitDepth", "read-only: true");
		p->setParam("airVal", m_airVal);
		p->setParamAttributes("airVal", "min: 1");
		p->setParam("minVal", m_minVal);
		p->setParamAttributes("minVal", "min: 0");
		p->setParam("loadRotateLeft", m_loadRotateLeft);
		p->setParam("loadRotateRight", m_loadRotateRight);
		p->setParam("loadFlipHorizontal", m_loadFlipHorizontal);
		p->setParam("loadFlipVertical", m_loadFlipVertical);
		p->setParam("loadDownsample", m_loadDownsample);
		if (!m_cropping.isZero())
			p->setParam("loadCropping", m_cropping);
		// The switches are yes/no settings: views offer them as check boxes, not as numbers.
		for (const char* key : {"inPlace", "performLogConversion", "performGainCorrection", "normalize", "forceCPU",
								"loadRotateLeft", "loadRotateRight", "loadFlipHorizontal", "loadFlipVertical", "loadDownsample"})
			p->setParamType(key, PropertiesDetail::TypeBool);
	}

	std::string ProjectionPreProcessingAlgorithm::croppingProblem() const
	{
		const Eigen::Vector4i& c = m_cropping;
		std::ostringstream text;
		text << "the cropping values " << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
		if (c.minCoeff() < 0)
		{
			text << " must not be negative";
			return text.str();
		}
		// The downsampling needs at least one whole 2 × 2 block.
		const int least = m_loadDownsample ? 2 : 1;
		for (int i = 0; i < m_input.size(); ++i)
		{
			const ImageDescriptor& d = m_input.get(i)->descriptor();
			// In 64 bits: two crops near the largest int would overflow the sum in 32.
			if (int64_t(d.width) - c[0] - c[1] < least || int64_t(d.height) - c[2] - c[3] < least)
			{
				text << " leave no pixel of the " << d.width << " x " << d.height << " frame " << i;
				return text.str();
			}
		}
		return {};
	}

	bool ProjectionPreProcessingAlgorithm::checkCropping() const
	{
		std::string problem = croppingProblem();
		if (problem.empty())
			return true;
		problem[0] = char(std::toupper(static_cast<unsigned char>(problem[0])));
		LOG_ERROR(kLogCategory, problem << ".");
		return false;
	}

	std::optional<AlgorithmInputChecks::Misfit> ProjectionPreProcessingAlgorithm::settingMisfit() const
	{
		// The refusals of `compute` that follow from the settings and the input alone, in its order.
		if (m_inPlace && !Utils::isConeBeamData(m_input))
			return Misfit{"inPlace", "it needs cone-beam data (X-ray modality, \"topDown\" and cone-beam metadata), which the input is not; "
									 "leave it off to get a corrected cone-beam copy"};
		if (std::string problem = croppingProblem(); !problem.empty())
			return Misfit{"loadCropping", std::move(problem)};
		if ((m_loadFlipHorizontal || m_loadFlipVertical) && hasFrameGeometry(m_input))
			return Misfit{m_loadFlipHorizontal ? "loadFlipHorizontal" : "loadFlipVertical",
						  "the frames' source and detector geometry cannot follow a mirrored frame; rotations, cropping and "
						  "downsampling keep the geometry"};
		return calibrationMisfit();
	}

	std::optional<AlgorithmInputChecks::Misfit> ProjectionPreProcessingAlgorithm::calibrationMisfit() const
	{
		const SharedImage* reference = m_input.get(-1);
		if (!reference)
			return std::nullopt;
		for (const auto& [key, path, mask] : {std::tuple<const char*, const std::string*, bool>{"deadPixelMaskPath", &m_deadPixelMaskPath, true},
				 {"flatFieldPath", &m_flatFieldPath, false}, {"darkFieldPath", &m_darkFieldPath, false}})
			if (!path->empty())
				if (std::string problem = calibrationFileProblem(*path, reference->descriptor(), mask); !problem.empty())
					return Misfit{key, std::move(problem)};
		// The correction needs both images: with one of them the frames would silently stay uncorrected.
		if (m_flatFieldPath.empty() != m_darkFieldPath.empty())
			return Misfit{m_flatFieldPath.empty() ? "flatFieldPath" : "darkFieldPath",
						  std::string("the flat-field correction needs both the dark-field and the flat-field image; give \"") +
							  (m_flatFieldPath.empty() ? "flatFieldPath" : "darkFieldPath") + "\" too, or leave \"" +
							  (m_flatFieldPath.empty() ? "darkFieldPath" : "flatFieldPath") + "\" empty"};
		if (!m_flatFieldPath.empty() && keepsLineIntegrals())
			return Misfit{"flatFieldPath", "the frames are marked as line integrals (the scan's \"i0\" is 0) and are not log-converted; a "
										   "flat-field correction needs detector intensities"};
		return std::nullopt;
	}

	bool ProjectionPreProcessingAlgorithm::keepsLineIntegrals() const
	{
		return !m_performLogConversion && m_inputMarksItsValues && m_input.components().get<ConeBeamMetadata>() &&
			   projectionValues(m_input) == ProjectionValues::LineIntegrals;
	}

	std::optional<std::vector<Eigen::Vector2i>> ProjectionPreProcessingAlgorithm::outputFrameSizes() const
	{
		std::vector<Eigen::Vector2i> sizes;
		for (int i = 0; i < m_input.size(); ++i)
		{
			const SharedImage* frame = m_input.get(i);
			if (!frame)
				return std::nullopt;
			Eigen::Vector2i size = frame->dimensions().head<2>();
			if (m_input.selection().isSelected(i))
				pixelReshaping(size);
			sizes.push_back(size);
		}
		return sizes;
	}

	bool ProjectionPreProcessingAlgorithm::prepareOutput()
	{
		m_output = m_input.clone(SharedImageSet::WithoutImages);
		// Line integrals keep their values, so they start as copies too.
		const bool copies = keepsLineIntegrals();
		for (int i = 0; m_output && i < m_input.size(); ++i)
		{
			// Frames outside the selection are not written by any step: they keep the input's values.
			std::shared_ptr<SharedImage> frame = outputFrame(*m_input.get(i), m_input.selection().isSelected(i) && !copies, m_forceCPU);
			if (!frame)
				m_output.reset();
			else
				m_output->add(std::move(frame));
		}
		if (!m_output)
		{
			LOG_ERROR(kLogCategory, "Unable to generate the output image.");
			return false;
		}
		// The corrected frames are the same exposures: they keep each frame's source and detector placement
		// and its time, without which the copy could not be reconstructed.
		m_output->elementwiseComponents().assign(m_input.elementwiseComponents());
		for (int i = 0; i < m_input.size(); ++i)
			m_output->setTimestamp(m_input.timestamp(i), i);
		Utils::makeConeBeamData(*m_output);
		return true;
	}

	bool ProjectionPreProcessingAlgorithm::loadCalibration()
	{
		const Image& reference = *m_input.img(-1);
		m_deadPixelMask = m_deadPixelMaskPath.empty() ? nullptr : loadDeadPixelMask(reference, m_deadPixelMaskPath);
		const bool upload = m_input.hasGl(-1);
		auto load = [&](const std::string& path) {
			std::unique_ptr<SharedImage> image = path.empty() ? nullptr : loadImageWithSameSizeAs(reference, path);
			if (image && upload)
				image->syncGl();
			return image;
		};
		m_darkFieldImage = load(m_darkFieldPath);
		m_flatFieldImage = load(m_flatFieldPath);
		// A named file that does not load fails the run (the loader logged why): frames corrected without it
		// would pass for corrected ones.
		const bool loaded = m_deadPixelMaskPath.empty() == !m_deadPixelMask && m_darkFieldPath.empty() == !m_darkFieldImage &&
							m_flatFieldPath.empty() == !m_flatFieldImage;
		if (!loaded)
		{
			m_deadPixelMask.reset();
			m_darkFieldImage.reset();
			m_flatFieldImage.reset();
		}
		return loaded;
	}

	bool ProjectionPreProcessingAlgorithm::runLineIntegralSteps(SharedImageSet& output)
	{
		LOG_INFO(kLogCategory, "The frames hold line integrals (the scan's \"i0\" is 0) and are not log-converted: they keep their values, "
							   "without the range, value bounds and value mapping of intensities.");
		if (m_performGainCorrection && !applyGainCorrection(&m_input, &output, m_inPlace, m_inlierThreshold))
			return fail("gain correction");
		// A pixel a mask leaves out takes no attenuation, the line integral of full transmission.
		if (!applyMasks(&m_input, &output, m_inPlace, 0.0))
			return fail("frame mask");
		if (m_deadPixelMask && fillHolesOfPixelType(output, *m_deadPixelMask) < 0)
			return fail("dead-pixel filling");
		return true;
	}

	bool ProjectionPreProcessingAlgorithm::runCorrections(SharedImageSet& output)
	{
		if (keepsLineIntegrals())
			return runLineIntegralSteps(output);
		if (m_normalize && !applyImageRange(m_input, m_minVal, m_airVal))
			return fail("range");
		if (!applyFlatFieldCorrection(&m_input, &output, m_flatFieldImage.get(), m_darkFieldImage.get(), m_minVal, m_airVal))
			return fail("flat-field correction");
		if (m_performGainCorrection && !applyGainCorrection(&m_input, &output, m_inPlace, m_inlierThreshold))
			return fail("gain correction");
		const double u = fullScaleValue(output);
		const double x = u * m_minVal / m_airVal;
		if (!applyMasks(&m_input, &output, m_inPlace))
			return fail("frame mask");
		if (m_performLogConversion)
		{
			const std::optional<double> lambda = applyLogConversion(&output, &output, x);
			if (!lambda || !applyLogValueMapping(output, *lambda))
				return fail("log conversion");
		}
		else if (!applyLinearValueMapping(output, x, m_minVal, m_airVal))
			return fail("value mapping");
		if (m_deadPixelMask && fillHolesOfPixelType(output, *m_deadPixelMask) < 0)
			return fail("dead-pixel filling");
		return true;
	}

	bool ProjectionPreProcessingAlgorithm::hasFrameGeometry(const SharedImageSet& set)
	{
		// A whole-scan form counts when it can give the frames' geometry; a new set's default cannot.
		const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
		if (!metadata)
			return false;
		if (metadata->usingLegacyGeometry())
			return GeometryUtils::legacyGeometryProblem(metadata->geometry(), set.size()).empty();
		for (int i = 0; i < set.size(); ++i)
			if (SourceDataComponent::get(set, i) || DetectorDataComponent::get(set, i))
				return true;
		return false;
	}

	Eigen::Matrix3d ProjectionPreProcessingAlgorithm::pixelReshaping(Eigen::Vector2i& size) const
	{
		// Pixel coordinates put pixel k's centre at k. Each step maps an input pixel position to the one it
		// takes in the reshaped frame, exactly as the image operations move the values.
		Eigen::Matrix3d A = Eigen::Matrix3d::Identity();
		const Eigen::Vector4i& c = m_cropping;
		if (!c.isZero())
		{
			Eigen::Matrix3d crop = Eigen::Matrix3d::Identity();
			crop(0, 2) = -c[0];
			crop(1, 2) = -c[2];
			A = crop * A;
			size = Eigen::Vector2i(size.x() - c[0] - c[1], size.y() - c[2] - c[3]);
		}
		if (m_loadDownsample)
		{
			// Output pixel j averages input pixels 2j and 2j + 1: its centre lies at 2j + 0.5.
			Eigen::Matrix3d half = Eigen::Matrix3d::Identity();
			half(0, 0) = half(1, 1) = 0.5;
			half(0, 2) = half(1, 2) = -0.25;
			A = half * A;
			size /= 2;
		}
		if (m_loadRotateLeft || m_loadRotateRight)
		{
			A = GeometryUtils::quarterTurnPixelMap(m_loadRotateLeft ? 270 : 90, size) * A;
			size = Eigen::Vector2i(size.y(), size.x());
		}
		return A;
	}

	bool ProjectionPreProcessingAlgorithm::applyLoadOptions(SharedImageSet& output) const
	{
		const bool rotate = m_loadRotateLeft || m_loadRotateRight;
		const bool flip = m_loadFlipHorizontal || m_loadFlipVertical;
		if (m_cropping.isZero() && !m_loadDownsample && !rotate && !flip)
			return true;
		// The reshaped frames show the detector differently: each frame's geometry, read before the pixels
		// move, follows them. Flips were refused earlier for frames with geometry.
		std::vector<GeometryUtils::FullGeometryRepresentation> geometry;
		const bool withGeometry = hasFrameGeometry(output);
		if (withGeometry)
		{
			geometry = GeometryUtils::perFrameGeometry(output);
			if (geometry.size() != size_t(output.size()))
				return false;
		}
		const std::vector<std::shared_ptr<SharedImage>> selected = output.selectedImages();
		for (int i = 0; withGeometry && i < output.size(); ++i)
		{
			GeometryUtils::FullGeometryRepresentation& r = geometry[size_t(i)];
			const bool reshaped = std::any_of(selected.begin(), selected.end(), [&](const auto& f) { return f.get() == output.get(i); });
			if (!reshaped || !r.detectorDescriptor)
				continue;
			ImageDescriptorWorld& d = *r.detectorDescriptor;
			Eigen::Vector2i size(d.width, d.height);
			const Eigen::Matrix3d A = pixelReshaping(size);
			// The new pixel size: the old one, doubled by the downsampling and exchanged by a quarter turn.
			Eigen::Vector2d spacing = d.spacing.head<2>();
			if (m_loadDownsample)
				spacing *= 2.0;
			if (rotate)
				std::swap(spacing.x(), spacing.y());
			GeometryUtils::followPixelMap(d, A, size, spacing);
		}
		const Eigen::Vector4i& c = m_cropping;
		for (const std::shared_ptr<SharedImage>& frame : selected)
		{
			MemImage* mem = frame->mem();
			if (!mem)
				return false;
			// A new image once an operation made one; a lone flip mirrors the frame's own pixels.
			std::shared_ptr<MemImage> image;
			auto current = [&]() -> const MemImage& { return image ? *image : *mem; };
			if (!c.isZero())
			{
				const ImageDescriptor& d = mem->descriptor();
				image = ImageProcessing::createCropped(*mem, {d.width - c[0] - c[1], d.height - c[2] - c[3], -1}, {c[0], c[2], -1});
				if (!image)
					return false;
			}
			if (m_loadDownsample && !(image = ImageProcessing::createDownsampled(current(), {2, 2, 1}, false, 1)))
				return false;
			if (rotate)
			{
				image = ImageProcessing::createRotated(current(), 2, m_loadRotateLeft ? 270 : 90,
					m_loadFlipHorizontal ? 0 : (m_loadFlipVertical ? 1 : -1));
				if (!image)
					return false;
			}
			else if (flip)
				ImageProcessing::computeFlipped(image ? *image : *mem, m_loadFlipHorizontal ? 0 : 1);
			if (image)
				frame->assign(image);
			frame->setDirtyMem();
		}
		if (!withGeometry)
			return true;
		// Written per frame: a scan described as a whole cannot describe cropped or turned frames.
		ConeBeamMetadata* metadata = output.components().get<ConeBeamMetadata>();
		if (metadata && metadata->usingLegacyGeometry())
			metadata->enableModernGeometry();
		return GeometryUtils::applyFullGeometryRepresentation(output, geometry);
	}

	bool ProjectionPreProcessingAlgorithm::fail(const char* step)
	{
		LOG_ERROR(kLogCategory, "The projection pre-processing stopped: the " << step << " step failed.");
		if (m_output)
			LOG_ERROR(kLogCategory, "The unfinished output copy is dropped.");
		m_output.reset();
		setStatus(Error);
		return false;
	}

	void ProjectionPreProcessingAlgorithm::compute()
	{
		setStatus(Running);
		for (int i = 0; i < m_input.size(); ++i)
		{
			SharedImage* frame = m_input.get(i);
			if (m_forceCPU ? frame->syncMem() : frame->syncGl())
				m_forceCPU ? frame->setDirtyMem() : frame->setDirtyGl();
		}
		if (m_inPlace && !Utils::isConeBeamData(m_input))
		{
			LOG_ERROR(kLogCategory, "\"inPlace\" needs cone-beam data (X-ray modality, \"topDown\" and cone-beam metadata); the input is "
									"not, so nothing was done. Run without \"inPlace\" to get a corrected cone-beam copy.");
			setStatus(InvalidInput);
			return;
		}
		if (m_input.empty() || !checkCropping())
		{
			if (m_input.empty())
				LOG_ERROR(kLogCategory, "The projection set holds no frames.");
			setStatus(InvalidInput);
			return;
		}
		if ((m_loadFlipHorizontal || m_loadFlipVertical) && hasFrameGeometry(m_input))
		{
			// A mirrored frame would need a mirrored detector, which a source and detector placement
			// cannot describe: the frames would no longer match their geometry.
			LOG_ERROR(kLogCategory, "The frames cannot be flipped: their source and detector geometry cannot follow a mirrored "
									"frame, so the result could not be reconstructed correctly. Nothing was done; turn the "
									"flip off (rotations, cropping and downsampling keep the geometry).");
			setStatus(InvalidInput);
			return;
		}
		// The logarithm of line integrals is no line integral: the run goes on (the frames may be intensities
		// whose scan lacks its air value), but not without a word.
		if (m_performLogConversion && m_inputMarksItsValues && m_input.components().get<ConeBeamMetadata>() &&
			projectionValues(m_input) == ProjectionValues::LineIntegrals)
			LOG_WARN(kLogCategory, "The frames are marked as line integrals already (the scan's \"i0\" is 0), and the log conversion takes "
								   "their logarithm again. Turn \"performLogConversion\" off for line integrals; detector intensities "
								   "need their air value as the scan's \"i0\".");
		if (const std::optional<Misfit> misfit = calibrationMisfit())
		{
			LOG_ERROR(kLogCategory, "The setting \"" << misfit->key << "\" cannot be used: " << misfit->reason << ". Nothing was done.");
			setStatus(InvalidInput);
			return;
		}
		if (!loadCalibration())
		{
			fail("calibration file");
			return;
		}
		if (!m_inPlace && !prepareOutput())
			return;
		SharedImageSet& output = m_inPlace ? m_input : *m_output;
		if (!runCorrections(output))
			return;
		if (!applyLoadOptions(output))
		{
			fail("load options");
			return;
		}
		setStatus(Success);
		signalOutputChanged.emitSignal();
	}

	OwningDataList ProjectionPreProcessingAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
