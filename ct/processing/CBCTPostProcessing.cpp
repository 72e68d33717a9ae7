/*
 * Crops a reconstructed volume in place and can then calibrate it to a new one. A run checks the
 * box crop first, then masks the focused image with a shader pass, cuts the voxel box and calls
 * the owned calibration. The steps share the same volume reference, so each works on what the one
 * before left behind, and the first one that fails ends the run. The shader's uniforms come from
 * the geometry stored with the projections, either as a fit over per-frame matrices or from scalar
 * parameters. The pass needs a current OpenGL context.
 */
#include "ct/processing/CBCTPostProcessing.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/CTVolumeInput.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/processing/HUCalibrationAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/gl/FixedFunctionPipeline.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/BasicImageProcessing.h"
#include "host/lib/DataList.h"
#include "host/lib/Geometry.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCBCTPostProcessingCategory = "CT.CBCTPostProcessing";

		/// The legacy geometry's parameters under their settings keys.
		Properties legacyParameters(const ConeBeamGeometry& geometry)
		{
			Properties p;
			geometry.configuration(&p);
			return p;
		}

		// The value starts at 0, so a key that supplies nothing reads as 0 instead of an
		// indeterminate number.
		double parameter(const Properties& p, const char* key)
		{
			double value = 0.0;
			p.param(key, value);
			return value;
		}

		/// The elevation of the ray from `source` through `point` above the plane z = source.z.
		double elevation(const Eigen::Vector3d& source, const Eigen::Vector3d& point)
		{
			// Only the direction of d matters: scaling it by a positive factor leaves the angle as
			// it is. For d = (3, 4, 5) the horizontal length is 5 and the result is atan2(5, 5) =
			// π/4.
			const Eigen::Vector3d d = point - source;
			return std::atan2(d.z(), std::sqrt(d.x() * d.x() + d.y() * d.y()));
		}

		// The strings must match the uniform names in the fragment shader. "radius" and
		// "outsideValue" are set by cropFieldOfView, since they do not depend on the scan.
		void setGeometryUniforms(GL::Program& program, const CBCTPostProcessing::CropGeometry& g)
		{
			program.setArgument("extent", g.extent);
			program.setArgument("center", g.center);
			program.setArgument("srcPatDist", g.srcPatDist);
			program.setArgument("tiltOffset", g.tiltOffset);
			program.setArgument("phiMin", g.phiMin);
			program.setArgument("phiMax", g.phiMax);
		}

		/// One full-screen draw per slice of `target`, the program reading `source` as "vol". The two are
		/// different textures: a pass never samples the texture it renders into.
		void drawSlices(GL::Program& program, GL::Framebuffer& framebuffer, const GlImage& source, const GlImage& target)
		{
			const ImageDescriptor& d = target.descriptor();
			GL::StateGuard state(GL::StateGuard::Output);
			GL::Framebuffer::Guard binding = framebuffer.guardedBind();
			glDisable(GL_BLEND);
			glViewport(0, 0, d.width, d.height);
			program.setArgument("vol", source);
			const GL::Texture texture(target);
			for (int k = 0; k < d.slices; ++k)
			{
				// The offset is the middle of slice k in a 0 to 1 depth range, so sampling hits a
				// slice centre and does not blend two neighbours. Four slices give 0.125, 0.375,
				// 0.625 and 0.875.
				program.setArgument("u_sliceOffset", (k + 0.5) / d.slices);
				framebuffer.attachLayer(texture, GL_COLOR_ATTACHMENT0, k, 0);
				framebuffer.setDrawBuffers();
				if (!framebuffer.isComplete())
				{
					// The layer and the image bindings are released before the throw, because both
					// the framebuffer and the texture outlive this call.
					framebuffer.detachAll();
					program.unbindImages();
					throw std::runtime_error("the volume's texture cannot be rendered into");
				}
				GL::FullscreenSquare::instance().drawFilled();
			}
			program.unbindImages();
			program.disable();
			framebuffer.detachAll();
		}

		/// 32-bit integer volumes live on the GPU as 24-bit floats: rendering them would lose their low
		/// bits. For them the pass renders the field of view as a mask of ones, and the CPU copy keeps its
		/// exact values inside it.
		bool gpuCopyIsExact(PixelType type) { return type != PixelType::Int && type != PixelType::UInt; }

		// T must be the image's real element type, as the buffer is cast without a check. The mask
		// holds one value per voxel while the image may interleave channels: with 3 channels, a
		// zero at mask index 2 clears elements 6, 7 and 8.
		template <typename T>
		void clearOutside(MemImage& image, const std::vector<float>& mask)
		{
			T* values = static_cast<T*>(image.data());
			const int channels = image.descriptor().channels;
			for (size_t i = 0; i < mask.size(); ++i)
				if (mask[i] == 0.f)
					for (int c = 0; c < channels; ++c)
						values[i * size_t(channels) + size_t(c)] = T(0);
		}
	}

	// Both image sets are kept by reference and must outlive the algorithm. The calibration gets
	// the same volume, so it later reads the cropped voxels, but it picks its initial mapping now,
	// from the pixel type at construction.
	CBCTPostProcessing::CBCTPostProcessing(SharedImageSet& volume, const SharedImageSet& projections)
		: m_volume(volume)
		, m_projections(projections)
		, m_huCalibration(std::make_unique<HUCalibrationAlgorithm>(volume))
		, m_framebuffer(std::make_unique<GL::Framebuffer>())
	{
	}

	// Defined here because the header only forward-declares the calibration and framebuffer
	// classes, and unique_ptr needs complete types to destroy them.
	CBCTPostProcessing::~CBCTPostProcessing() = default;

	// With a null `algorithm` this is a pure compatibility test that creates nothing; otherwise
	// the caller receives a newly allocated object.
	bool CBCTPostProcessing::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 2)
			return false;
		// A reconstruction of one slice is held as a 2-D image; the crops and the calibration take it as a volume.
		SharedImageSet* volume = ctVolumeInput(data);
		SharedImageSet* projections = data.getImage(Data::ImageSet, Data::XRay);
		if (!projections)
			projections = data.getImage(Data::Image2D, Data::XRay);
		if (!volume || !projections || !Utils::isConeBeamData(*projections))
			return false;
		if (algorithm)
			*algorithm = new CBCTPostProcessing(*volume, *projections);
		return true;
	}

	// Box counts are stored as given; compute and settingMisfit judge them later, when the
	// volume's size can be considered.
	void CBCTPostProcessing::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// A radius that is not a finite number is refused (the old one stays): the crop would clear every voxel.
		double radius = m_cropRadius;
		if (properties->param("cropRadius", radius) && std::isfinite(radius))
			m_cropRadius = radius;
		int fan = int(m_cropFan);
		if (properties->param("cropFan", fan))
			m_cropFan = CropFanMode(fan);
		properties->param("cropLower", m_cropLower);
		properties->param("cropUpper", m_cropUpper);
		// One nested block serves two readers: the on/off switch belongs to this class, and the
		// same block is then passed on to the calibration for its own keys. configuration writes
		// it in the same shape.
		if (const Properties* hu = properties->subProperties("HUCalibration"))
		{
			hu->param("applyHUCalibration", m_applyHUCalibration);
			m_huCalibration->configure(hu);
		}
	}

	void CBCTPostProcessing::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// The last argument repeats the member's initial value from the header; the two must be
		// changed together.
		properties->setParam("cropRadius", m_cropRadius, 0.9);
		properties->setParamAttributes("cropRadius", {{"description", "The radius of the kept cylinder as a factor of half the volume's "
																	  "width; a negative radius crops behind the axis only, 0 keeps the whole width."}});
		properties->setParam("cropFan", int(m_cropFan), int(BOTH));
		properties->setParamType("cropFan", 8);
		// The names stand in the order of CropFanMode's values 0 to 3, because the setting is
		// stored as that integer.
		properties->setParamAttributes("cropFan", "values: 'None, Both, Only Top, Only Bottom'");
		properties->setParam("cropLower", m_cropLower, Eigen::Vector3i(Eigen::Vector3i::Zero()));
		properties->setParam("cropUpper", m_cropUpper, Eigen::Vector3i(Eigen::Vector3i::Zero()));
		// Counts of voxels removed at either end of each axis.
		properties->setParamAttributes("cropLower", "min: 0");
		properties->setParamAttributes("cropUpper", "min: 0");
		Properties* hu = properties->addSubProperties("HUCalibration");
		hu->setParam("applyHUCalibration", m_applyHUCalibration, false);
		hu->setParamType("applyHUCalibration", PropertiesDetail::TypeBool);
		m_huCalibration->configuration(hu);
	}

	void CBCTPostProcessing::setCropParams(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		m_cropLower = lower;
		m_cropUpper = upper;
	}

	// Each define ends in a newline because the pieces are concatenated, and cropFieldOfView may
	// append another one.
	std::string CBCTPostProcessing::shaderDefines() const
	{
		std::string defines;
		if (m_cropFan != NONE)
			defines += "#define CROP_FAN\n";
		if (m_cropRadius < 0.0)
			defines += "#define CROP_REAR\n";
		return defines;
	}

	// The sign is dropped here because CROP_REAR already carries it: 0.9 and -0.9 both give about
	// 0.45. A radius of 0 must still yield a usable value, since the pass also runs for the fan
	// crop alone; √2/2 is half the diagonal of a unit square, so the circle reaches its corners.
	double CBCTPostProcessing::shaderRadius() const
	{
		if (m_cropRadius == 0.0)
			return std::sqrt(2.0) / 2.0;
		return double(float(std::abs(m_cropRadius)) * 0.5f);
	}

	CBCTPostProcessing::CropGeometry CBCTPostProcessing::cropGeometry(const ImageDescriptor& volume) const
	{
		const ConeBeamGeometry& geometry = ConeBeamMetadata::get(m_projections).geometry();
		const Eigen::Vector3d extent = volume.extent();
		// The flag alone is not enough: perFrameGeometry divides by the number of matrices, so an
		// empty list has to take the parametric route.
		if (geometry.m_useMatrices && !geometry.m_projMatrices.empty())
			return perFrameGeometry(geometry, extent);
		return parametricGeometry(geometry, extent);
	}

	// Reprojects two detector points per frame, halfway across at the upper and lower edge, and
	// averages the elevations of their rays. The source positions gathered on the way are fitted
	// with a circle that stands for the orbit. At least one matrix is required.
	CBCTPostProcessing::CropGeometry CBCTPostProcessing::perFrameGeometry(const ConeBeamGeometry& geometry, const Eigen::Vector3d& extent) const
	{
		const int n = int(geometry.m_projMatrices.size());
		const double depth = parameter(legacyParameters(geometry), "detSizeX");
		std::vector<Eigen::Vector3d> sources;
		double top = 0.0, bottom = 0.0;
		for (int j = 0; j < n; ++j)
		{
			const Eigen::Matrix4d P = geometry.matrix(j, n);
			Eigen::Vector3d S = Eigen::Vector3d::Zero(), T = Eigen::Vector3d::Zero(), B = Eigen::Vector3d::Zero();
			ProjectiveGeometry::reproject(P, Eigen::Vector2d(0.5, 1.0), depth, S, T);
			ProjectiveGeometry::reproject(P, Eigen::Vector2d(0.5, 0.0), depth, S, B);
			sources.push_back(S);
			top += elevation(S, T);
			bottom += elevation(S, B);
		}
		CropGeometry g;
		g.extent = extent;
		// Without a fan crop the angles stay 0, which has no effect because the shader is then
		// built without CROP_FAN.
		if (m_cropFan != NONE)
		{
			double phiMin = top / n, phiMax = bottom / n;
			// The orientation of the matrices decides which edge has the larger elevation, so the
			// pair is sorted. Over 3 frames, sums of 0.6 for the top and -0.6 for the bottom
			// average to 0.2 and -0.2, and are swapped into the range -0.2 to 0.2.
			if (phiMin > phiMax)
				std::swap(phiMin, phiMax);
			if (m_cropFan == TOPONLY)
				phiMin = -std::numbers::pi;
			else if (m_cropFan == BOTTOMONLY)
				phiMax = std::numbers::pi;
			g.phiMin = float(phiMin);
			g.phiMax = float(phiMax);
		}
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		double radius = 0.0;
		Eigen::Matrix3d rotation;
		Geometry::fitCircle3D(sources, centre, radius, rotation, nullptr, false);
		// The fit gives the axis position relative to the origin; the uniform wants the opposite
		// direction, as a fraction of the extent. A centre at x = 10 with an extent of 200 becomes
		// -0.05.
		g.center = -centre.cwiseQuotient(extent);
		g.srcPatDist = float(radius);
		g.tiltOffset = 0.f;
		return g;
	}

	// Angles are measured at the source against the detector's edges, shifted by the tilt. With
	// BOTH, a source-detector distance of 1000, a source-patient distance of 750, a detector
	// height of 300 and a tilt of 10°, t is about 0.176: tiltOffset is about 132, phiMin =
	// atan2(26.3, 1000) ≈ 0.026 and phiMax = atan2(326.3, 1000) ≈ 0.315.
	CBCTPostProcessing::CropGeometry CBCTPostProcessing::parametricGeometry(const ConeBeamGeometry& geometry, const Eigen::Vector3d& extent) const
	{
		const Properties p = legacyParameters(geometry);
		const double sdd = parameter(p, "sourceDetDistance"), spd = parameter(p, "sourcePatDistance"), h = parameter(p, "detSizeY");
		const double t = std::tan(parameter(p, "angleTilt") * std::numbers::pi / 180.0);
		CropGeometry g;
		g.extent = extent;
		g.center = geometry.isoOffset().cwiseQuotient(extent);
		g.srcPatDist = float(spd);
		g.tiltOffset = float(t * spd);
		g.phiMin = float(m_cropFan == BOTH || m_cropFan == TOPONLY ? std::atan2(t * sdd - h / 2.0, sdd) : -std::numbers::pi);
		g.phiMax = float(m_cropFan == BOTH || m_cropFan == BOTTOMONLY ? std::atan2(t * sdd + h / 2.0, sdd) : std::numbers::pi);
		return g;
	}

	void CBCTPostProcessing::compute()
	{
		setStatus(Running);
		GlImage* gl = m_volume.empty() ? nullptr : m_volume.gl(-1);
		if (!gl || !gl->isValid())
		{
			setStatus(InvalidInput);
			return;
		}
		// Checked before the field-of-view crop, which changes the volume in place.
		if (const std::string problem = boxCropProblem(); !problem.empty())
		{
			LOG_ERROR(kCBCTPostProcessingCategory, "The box crop does not fit the volume (" << problem << "); nothing was changed.");
			setStatus(InvalidInput);
			return;
		}
		// A failure here or in the calibration leaves the status at Running, while a failed box
		// crop sets InvalidInput itself. The order matters: the scan geometry is applied relative
		// to the full volume's centre and extent, which the box crop would change.
		if ((m_cropFan != NONE || m_cropRadius != 0.0) && !cropFieldOfView())
			return;
		if ((!m_cropLower.isZero() || !m_cropUpper.isZero()) && !cropBox())
			return;
		if (m_applyHUCalibration && !calibrate())
			return;
		signalOutputChanged.emitSignal();
		setStatus(Success);
	}

	std::string CBCTPostProcessing::boxCropProblem() const
	{
		// Two zero vectors mean that compute skips the box crop, so there is nothing to object to.
		if (m_cropLower.isZero() && m_cropUpper.isZero())
			return {};
		const auto counts = [](const Eigen::Vector3i& v) {
			return std::to_string(v.x()) + " " + std::to_string(v.y()) + " " + std::to_string(v.z());
		};
		std::ostringstream text;
		if (m_cropLower.minCoeff() < 0 || m_cropUpper.minCoeff() < 0)
		{
			text << "the voxels removed, " << counts(m_cropLower) << " at the low ends and " << counts(m_cropUpper)
				 << " at the high ends, must not be negative";
			return text.str();
		}
		// Every image of the set is checked, not just the focused one, because the box crop is
		// given the whole set. Removing 1 voxel along z from a 512 x 512 x 1 image leaves 0 there
		// and is reported.
		for (int i = 0; i < m_volume.size(); ++i)
		{
			const Eigen::Vector3i d = m_volume.get(i)->dimensions();
			// In 64 bits: two counts near the largest int would wrap around to a size that looks valid.
			const Eigen::Matrix<int64_t, 3, 1> size = d.cast<int64_t>() - m_cropLower.cast<int64_t>() - m_cropUpper.cast<int64_t>();
			if (size.minCoeff() < 1)
			{
				text << "removing " << counts(m_cropLower) << " voxels at the low ends and " << counts(m_cropUpper)
					 << " at the high ends leaves none of the " << d.x() << " x " << d.y() << " x " << d.z() << " volume";
				return text.str();
			}
		}
		return {};
	}

	// Uses the same check as compute, so a setting reported here is one that a run would refuse.
	std::optional<AlgorithmInputChecks::Misfit> CBCTPostProcessing::settingMisfit() const
	{
		std::string problem = boxCropProblem();
		if (problem.empty())
			return std::nullopt;
		// The setting that was given; with both given, the lower one.
		return Misfit{m_cropLower.isZero() ? "cropUpper" : "cropLower", std::move(problem)};
	}

	// Takes one of two routes by pixel type. Most types are rendered straight back into the
	// volume's texture; 32-bit integers get a rendered mask that is applied to the CPU copy.
	// Exceptions end here as a log entry and a false result, so none raised in the try block
	// leaves compute.
	bool CBCTPostProcessing::cropFieldOfView()
	{
		SharedImage* image = m_volume.get(-1);
		GlImage* gl = image->gl();
		const ImageDescriptor d = image->descriptor();
		const bool exact = gpuCopyIsExact(d.pixelType);
		try
		{
			std::string defines = shaderDefines();
			if (!gl->is3D())
				defines += "#define VOLUME_2D\n";
			// A framebuffer made where no context was current is invalid: make it again here.
			if (!m_framebuffer->isValid())
				m_framebuffer = std::make_unique<GL::Framebuffer>();
			GL::Program program(GL::FixedFunctionPipeline::vertexShaderName(), kShaderName, defines, GL::Program::Verbose);
			program.enable();
			program.setArgument("radius", shaderRadius());
			setGeometryUniforms(program, cropGeometry(d));
			if (exact)
			{
				// Voxels outside the field of view take the stored value 0.
				program.setArgument("outsideValue", float(GlUtils::storageToNormalized(d, 0.0)));
				// The copy becomes the source and the original the target, so the result lands in
				// the texture the volume already owns.
				const std::unique_ptr<GlImage> scratch = gl->clone();
				if (!scratch)
					throw std::runtime_error("the volume's texture could not be copied");
				drawSlices(program, *m_framebuffer, *scratch, *gl);
				// Marks the GPU side as the one just changed. The calibration reads the CPU copy
				// and would otherwise work on uncropped voxels.
				image->setDirtyGl();
				return true;
			}
			ImageDescriptor maskDescriptor(PixelType::Float, d.width, d.height, d.slices, 1);
			// A volume of ones turns the shader's output into the mask itself: 1 where the source
			// is kept, and the outside value 0 elsewhere. clearOutside relies on that exact 0.
			const std::vector<float> ones(maskDescriptor.size(), 1.f);
			GlImage source(maskDescriptor, 0, ones.data());
			GlImage mask(maskDescriptor);
			program.setArgument("outsideValue", 0.f);
			drawSlices(program, *m_framebuffer, source, mask);
			MemImage* mem = image->mem();
			const std::unique_ptr<MemImage> inside = MemImage::create(maskDescriptor);
			// All three conditions are tested before the first voxel is written, so a failed
			// readback leaves the CPU copy untouched.
			if (!mem || !inside || !mask.download(*inside))
				throw std::runtime_error("the field-of-view mask could not be read back");
			const auto* values = static_cast<const float*>(inside->data());
			const std::vector<float> keep(values, values + maskDescriptor.size());
			if (d.pixelType == PixelType::Int)
				clearOutside<int32_t>(*mem, keep);
			else
				clearOutside<uint32_t>(*mem, keep);
			// Here the CPU copy is the newer one, the reverse of the rendered route.
			image->setDirtyMem();
			return true;
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kCBCTPostProcessingCategory, "The field-of-view crop failed: " << e.what());
			return false;
		}
	}

	bool CBCTPostProcessing::cropBox()
	{
		BasicImageProcessing crop(m_volume);
		crop.p_mode = BasicImageProcessing::Crop;
		// Crops within the given set instead of producing another, so the calibration that follows
		// sees the smaller volume.
		crop.setCreateNew(false);
		crop.setCropParams(m_cropLower, m_cropUpper);
		crop.compute();
		// Checked even though boxCropProblem has passed, since the host operation has its own
		// verdict.
		if (crop.status() == Success)
			return true;
		LOG_ERROR(kCBCTPostProcessingCategory, "The box crop does not fit the volume, which keeps its size");
		setStatus(InvalidInput);
		return false;
	}

	// The result is a separate image set; the input volume keeps its cropped, uncalibrated values.
	// Success needs both the calibration's status and an extracted image, as either alone could
	// leave the caller without output.
	bool CBCTPostProcessing::calibrate()
	{
		m_huCalibration->compute();
		OwningDataList list = m_huCalibration->takeOutput();
		m_output = list.extractFirstImage(Data::AnyKind, Data::AnyModality);
		if (m_huCalibration->status() == Success && m_output)
			return true;
		LOG_ERROR(kCBCTPostProcessingCategory, "The HU calibration failed; the volume is cropped but not calibrated");
		return false;
	}

	// m_output is filled only by calibrate. When just the crops have been requested on a new
	// object there is no output image, and the result is the modified input volume.
	OwningDataList CBCTPostProcessing::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
