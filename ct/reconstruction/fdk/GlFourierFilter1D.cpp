/*
 * Ramp-filters cone-beam projection rows on the GPU and supplies the kernel texture used for it.
 * Settings come in through configure, which drops the kernel; init then brings the shader program
 * in line with the settings and builds a missing kernel. The set-wide compute hands frame after
 * frame to the single-frame compute, which looks up the frame's geometry, sets the shader
 * arguments and draws. Results gather in m_output until takeOutput moves them to the caller. The
 * projection set is borrowed and must outlive the filter, and building a kernel needs a current GL
 * context.
 */
#include "ct/reconstruction/fdk/GlFourierFilter1D.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/ProjectionValues.h"
#include "ct/imagemath/ProjectiveLeafGeometry.h"
#include "ct/reconstruction/operators/GpuPassPlan.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		const char* kGlFourierFilter1DCategory = "CT.GlFourierFilter1D";

		/// The Ram-Lak tap n for τ² = 1.
		double ramLak(long n)
		{
			if (n == 0)
				return 0.25;
			// A negative odd n leaves remainder -1, so comparing with 0 sorts both signs
			// correctly.
			if (n % 2 == 0)
				return 0.0;
			return -1.0 / (double(n) * double(n) * std::numbers::pi * std::numbers::pi);
		}

		double parzen(long n)
		{
			// The closed form below divides by g to the fifth power, so the centre tap needs its
			// own value.
			if (n == 0)
				return 0.04375;
			const double g = double(n) * std::numbers::pi;
			// The remainder of a negative n is negative in C++; this folds it into 0 to 3, so n =
			// -1 gives 3. The constants for 1 and 3 have opposite signs and g changes sign too,
			// which makes the taps symmetric: n = 1 and n = -1 both give about 0.0167.
			const long m = ((n % 4) + 4) % 4;
			double e = -2.0 * g * g * g;
			if (m == 0)
				e -= 96.0 * g;
			else if (m == 1)
				e += -96.0 * g + 384.0;
			else if (m == 3)
				e += -96.0 * g - 384.0;
			return e / (4.0 * std::pow(g, 5));
		}

		/// The angle range (degrees, signed) and frame count of the scan, from its parametric geometry.
		double angleRange(const SharedImageSet& set)
		{
			return ParametricGeometryGenerator::getOrFitParametricGeometry(set).p_angleRange.value();
		}
	}

	GlFourierFilter1D::GlFourierFilter1D(SharedImageSet& projections, GL::Framebuffer* framebuffer)
		: m_projections(&projections)
		, m_framebuffer(framebuffer)
	{
		configureDefaults();
	}

	// Defined here because the header only forward-declares the types held by the unique_ptr
	// members, and deleting them needs the complete types.
	GlFourierFilter1D::~GlFourierFilter1D() = default;

	bool GlFourierFilter1D::createCompatible(const DataList& data, Algorithm** out)
	{
		// With a null out this is only a test and nothing is created; otherwise the caller
		// receives a newly allocated filter that borrows the image set.
		if (data.size() != 1 || !data.getImage())
			return false;
		if (out)
			*out = new GlFourierFilter1D(*data.getImage(), nullptr);
		return true;
	}

	std::vector<float> GlFourierFilter1D::kernelTaps(int mode, int width, double spacing, double alpha, bool normalize)
	{
		// Taps for every distance two samples of a row can have (|n| <= W - 1), so that the convolution is the
		// zero-padded linear one with the whole kernel. A kernel cut at half the width would drop the ramp's
		// negative tail between samples more than W / 2 apart and raise every value off the row's centre,
		// most on a truncated detector, whose far samples are large.
		const long d = std::max(width, 1) - 1;
		// Width 4 gives d = 3 and 7 taps, with distance k stored at index k + d and the centre at
		// index 3. A width below 1 counts as 1 and gives a single tap.
		const long n = 2 * d + 1;
		const double tau2 = spacing * spacing;
		std::vector<float> taps(size_t(n), 0.f);
		for (long k = -d; k <= d; ++k)
		{
			double h = 0.0;
			switch (mode)
			{
			case RamLak:
				h = ramLak(k) / tau2;
				break;
			case SheppLogan:
				// The divisor cannot be 0, since 4k² is never 1 for an integer k. Part of this is
				// computed in single precision, unlike the other modes.
				h = double(-2.0f / (float(4.0 * double(k) * double(k) - 1.0) * float(std::numbers::pi * std::numbers::pi * tau2)));
				break;
			case Hamming:
				// The neighbours come from the formula, not from the array, so the end taps need
				// no special case. With alpha 0.54 and spacing 1 the centre is 0.54 · 0.25 - 0.46
				// · 0.1013, about 0.088.
				h = (alpha * ramLak(k) + (1.0 - alpha) / 2.0 * (ramLak(k - 1) + ramLak(k + 1))) / tau2;
				break;
			case Parzen:
				h = parzen(k) / tau2;
				break;
			default:
				break;
			}
			taps[size_t(k + d)] = float(h);
		}
		if (normalize)
		{
			// Each mode scales its taps by 1/τ², so dividing by the sum cancels the spacing up to
			// rounding. Ram-Lak taps for width 2 sum to about 0.0474, which turns the centre 0.25
			// into about 5.28.
			float sum = 0.f;
			for (float t : taps)
				sum += t;
			if (sum != 0.f)
				for (float& t : taps)
					t /= sum;
		}
		return taps;
	}

	GlImage* GlFourierFilter1D::buildKernel(double spacing, bool normalize)
	{
		if (!m_projections || m_projections->size() == 0)
			return nullptr;
		return buildKernel(spacing, normalize, m_projections->get(0)->descriptor().width);
	}

	GlImage* GlFourierFilter1D::buildKernel(double spacing, bool normalize, int width)
	{
		if (!m_projections || m_projections->size() == 0 || !GL::hasCurrentContext())
			return nullptr;
		std::unique_ptr<GlImage> kernel = GlImage::createKernel(kernelTaps(m_kernelMode, width, spacing, m_alpha, normalize));
		if (!kernel || !kernel->isValid())
			return nullptr;
		// The old kernel is replaced only once the new one is valid, so a failed build leaves it
		// in place. The returned pointer is owned by the filter and dies with the next rebuild or
		// configuration.
		m_kernel = std::move(kernel);
		return m_kernel.get();
	}

	void GlFourierFilter1D::configureDefaults()
	{
		m_kernelMode = SheppLogan;
		m_scaling = 1.0;
		m_alpha = 0.54;
		// Reads m_projections, which the constructor has therefore to set before it calls this
		// method.
		m_useParker = parkerRequired();
		m_useWang = false;
		m_kernel.reset();
	}

	void GlFourierFilter1D::configure(const Properties* p)
	{
		if (!p)
			return;
		p->param("Kernel mode", m_kernelMode);
		p->param("Scaling", m_scaling);
		// In Hamming mode a missing alpha goes back to 0.54 instead of keeping an earlier setting;
		// the other modes do not read it.
		if (m_kernelMode == Hamming && !p->param("Alpha", m_alpha))
			m_alpha = 0.54;
		// Without an explicit choice the scan's geometry decides.
		if (!p->param("Use Parker weights", m_useParker) && m_projections)
			m_useParker = parkerRequired();
		p->param("Use Wang weights", m_useWang);
		// Besides discarding old taps, this makes good() false, so the next init also renews the
		// program's defines.
		m_kernel.reset();
	}

	void GlFourierFilter1D::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("Kernel mode", m_kernelMode, int(SheppLogan));
		p->setParamType("Kernel mode", 8);
		p->setParamAttributes("Kernel mode", "values: 'Ram-Lak, Shepp-Logan, Hamming, Parzen'");
		p->setParam("Scaling", m_scaling, 1.0);
		p->setParamAttributes("Scaling", "min: 0.0, max: 100.0, decimals: 3");
		if (m_kernelMode == Hamming)
		{
			p->setParam("Alpha", m_alpha, 0.54);
			p->setParamAttributes("Alpha", "min: 0.0, max: 1.0, decimals: 3");
		}
		p->setParam("Use Parker weights", m_useParker, parkerRequired());
		p->setParam("Use Wang weights", m_useWang, false);
	}

	bool GlFourierFilter1D::parkerRequired() const
	{
		if (!m_projections || m_projections->size() == 0 || !m_projections->components().get<ConeBeamMetadata>())
			return false;
		const int frames = m_projections->size();
		const ConeBeamMetadata& metadata = ConeBeamMetadata::get(*m_projections);
		double fanWidth = 0.0, distance = 0.0, range = 0.0;
		if (metadata.usingLegacyGeometry())
		{
			fanWidth = metadata.geometry().m_pars[2];
			distance = metadata.geometry().m_pars[0];
			range = metadata.geometry().m_pars[15];
		}
		else
		{
			std::vector<int> all(static_cast<size_t>(frames), 0);
			for (int i = 0; i < frames; ++i)
				all[size_t(i)] = i;
			// The sums are not divided by the frame count because only their ratio is used: two
			// frames of width 400 at distance 1000 give 800 / 2000 = 0.4, the same as one.
			for (const ProjectiveLeafGeometry::FrameQuantities& q : ProjectiveLeafGeometry::frameQuantities(*m_projections, all))
			{
				fanWidth += q.width;
				distance += q.distance;
			}
			range = angleRange(*m_projections);
		}
		if (distance == 0.0)
			return false;
		// A width-to-distance ratio of 0.4 gives a half fan of about 11.3°, so the range must
		// reach about 202.6°. A scan of 210° passes, one of 200° does not. For the full-circle
		// test, 360 frames over 359° have a step of 1° and leave a remainder of 0.
		const double halfFan = std::atan(0.5 * fanWidth / distance);
		const double a = std::abs(range);
		const bool covers = a - (2.0 * halfFan * 180.0 / std::numbers::pi + 180.0) >= 0.0;
		// A full circle whose last frame lies one step before 360°; one frame has no step.
		const bool fullCircle = frames > 1 && std::abs(360.0 - a - a / (frames - 1)) < 1e-6;
		return covers && !fullCircle;
	}

	bool GlFourierFilter1D::good() const
	{
		return m_kernel && m_program && m_projections;
	}

	bool GlFourierFilter1D::init()
	{
		// The unsigned cast turns a negative mode into a huge number, so one comparison rejects
		// both ends.
		if (!m_projections || unsigned(m_kernelMode) > 3u)
			return false;
		if (good())
			return true;
		std::string defines = "#define DO_CONVOLUTION\n";
		if (m_useParker)
			defines += "#define PARKER\n";
		if (m_useWang)
			defines += "#define SHIFTED_DETECTOR\n";
		const ConeBeamMetadata* metadata = m_projections->components().get<ConeBeamMetadata>();
		// The single-frame compute sets the i0 and attScale arguments under this same condition;
		// keep the two in step.
		if (metadata && metadata->i0() != 0.0)
			defines += "#define DETVAL\n";
		try
		{
			if (!m_program)
			{
				m_program = std::make_unique<GL::ImageProgram>("OstrelanCT/FourierRampFilter.frag", defines);
				m_program->setFramebuffer(m_framebuffer);
			}
			else
				m_program->setDefines(defines, GL::Program::Immediate);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlFourierFilter1DCategory, "The ramp filter's program could not be built: " << e.what());
			// Dropping the program keeps good() false, so a later init builds it from scratch.
			m_program.reset();
			return false;
		}
		// A kernel already made by buildKernel is kept with its own spacing and normalization;
		// only a missing one gets this default.
		if (!m_kernel)
			buildKernel(1.0, true);
		return m_kernel != nullptr;
	}

	bool GlFourierFilter1D::setKernelSize(int, double value)
	{
		m_scaling = value;
		m_kernel.reset();
		return init();
	}

	bool GlFourierFilter1D::compute(const GlImage& in, GlImage& out)
	{
		if (!init() && !good())
		{
			setStatus(Error);
			return false;
		}
		int frame = -1;
		// The frame is found by the identity of its GPU image, so a copy with equal pixels is
		// refused. Its index is needed for the geometry and the view angle below.
		for (int i = 0; i < m_projections->size() && frame < 0; ++i)
			if (m_projections->get(i)->hasGl().get() == &in)
				frame = i;
		if (frame < 0)
		{
			LOG_ERROR(kGlFourierFilter1DCategory, "The image to filter is not a frame of the projection set");
			setStatus(Error);
			return false;
		}
		if (projectionValues(*m_projections) == ProjectionValues::IntensitiesWithoutAirValue)
		{
			LOG_ERROR(kGlFourierFilter1DCategory, intensitiesWithoutAirValueMessage());
			setStatus(Error);
			return false;
		}
		const ProjectiveLeafGeometry::FrameQuantities q = ProjectiveLeafGeometry::frameQuantities(*m_projections, {frame}).front();
		// A zero width yields ratio 0, which the Parker branch turns into a fan angle of 0 instead
		// of dividing by it.
		const double ratio = q.width != 0.0 ? q.distance / q.width : 0.0;
		const int frames = m_projections->size();
		const int n = m_kernel->descriptor().width;

		// The casts change how the caller's texture is sampled, not its pixels, and the settings
		// are not restored afterwards.
		const_cast<GlImage&>(in).setMagFilter(0x2600);
		const_cast<GlImage&>(in).setWrap(0x812F);
		GL::ImageProgram& program = *m_program;
		program.enable();
		program.setArgument("texIn", in);
		program.setArgument("texKernel", *m_kernel);
		program.setArgument("scaling", float(m_scaling));
		program.setArgument("step", Eigen::Vector2f(1.f / float(in.descriptor().width), 1.f / float(in.descriptor().height)));
		program.setArgument("kernelStep", Eigen::Vector2f(1.f / float(n), 1.f));
		program.setArgument("kernelSize", Eigen::Vector2i(n, 1));
		program.setArgument("detSrcRatio", float(ratio));
		program.setArgument("detVerRatio", float(q.width != 0.0 ? q.height / q.width : 0.0));
		program.setArgument("detSrcProj", q.sourceProjection);
		// The input in original values: stored = n · typeScale + typeShift, original = stored / scale − shift.
		const ImageDescriptor& inDesc = in.descriptor();
		double typeShift = 0.0, typeScale = 1.0;
		GlUtils::typeNormalization(inDesc, typeShift, typeScale);
		const double scale = inDesc.scale != 0.0 ? inDesc.scale : 1.0;
		// Slope and offset of the mapping above: typeScale 1000, scale 2, typeShift 0 and shift 10
		// give 500 and -10, so n = 0.5 becomes 240.
		program.setArgument("_inMap", Eigen::Vector2f(float(typeScale / scale), float(typeShift / scale - inDesc.shift)));
		GpuPassPlan::setOutputNormalization(program, out.descriptor());
		if (m_useParker)
		{
			// The angles use the range's magnitude and "dir" carries its sign. Frame 100 of 201
			// over 200° is at 100°, passed in radians. The overscan is what exceeds 180° plus the
			// fan, about 7.4° for 210° and a half fan of 11.3°, and is clamped at 0.
			const double range = angleRange(*m_projections);
			const double halfFan = ratio > 0.0 ? std::atan(0.5 / ratio) : 0.0;
			// The range spans the first to the last frame.
			program.setArgument("viewAngle", float(frames > 1 ? frame * std::abs(range) / (frames - 1) * std::numbers::pi / 180.0 : 0.0));
			program.setArgument("dir", range > 0.0 ? 1.f : -1.f);
			program.setArgument("maxFanBeamAngle", float(halfFan));
			program.setArgument("overScan", float(std::max(0.0, std::abs(range) * std::numbers::pi / 180.0 - (2.0 * halfFan + std::numbers::pi))));
		}
		const ConeBeamMetadata* metadata = m_projections->components().get<ConeBeamMetadata>();
		if (metadata && metadata->i0() != 0.0)
		{
			program.setArgument("i0", float(metadata->i0()));
			program.setArgument("attScale", float(intensityAttenuationScale()));
		}
		bool ok = false;
		// Catching here lets the unbinding and disabling below run after a failed draw as well.
		try
		{
			ok = program.compute(out);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlFourierFilter1DCategory, "The ramp filter could not draw: " << e.what());
		}
		program.unbindImages();
		program.disable();
		return ok;
	}

	void GlFourierFilter1D::compute()
	{
		setStatus(Running);
		if (!init() && !good())
		{
			setStatus(Error);
			return;
		}
		m_output = m_projections->clone(SharedImageSet::WithoutImages);
		Progress::Task task(progress(), m_projections->size(), "Computing...");
		for (int i = 0; i < m_projections->size(); ++i)
		{
			task.setCurrentStep(i);
			if (task.wasCanceled())
			{
				setStatus(Cancelled);
				return;
			}
			SharedImage* frame = m_projections->get(i);
			// Must be read before gl(), which may create the GPU copy and would hide where the
			// frame lived.
			const bool hadGl = frame->hasGl() != nullptr;
			GlImage* in = frame->gl();
			if (!in)
			{
				setStatus(Error);
				return;
			}
			ImageDescriptor d = frame->descriptor();
			d.pixelType = PixelType::HFloat;
			d.channels = 1;
			auto out = std::make_unique<GlImage>(d);
			if (!compute(*in, *out))
				return;
			auto filtered = std::make_shared<SharedImage>(std::move(out));
			filtered->setMask(frame->mask());
			filtered->setDeformation(frame->deformation());
			// A set that lived in memory is not left on the GPU.
			if (!hadGl)
			{
				filtered->makeExclusive(Image::Memory);
				frame->makeExclusive(Image::Memory);
			}
			m_output->add(filtered);
		}
		// The filtered frames are line integrals; the input keeps its own "i0".
		if (ConeBeamMetadata* metadata = m_output->components().get<ConeBeamMetadata>())
			metadata->setI0(0.0);
		setStatus(Success);
	}

	OwningDataList GlFourierFilter1D::takeOutput()
	{
		OwningDataList list;
		// Ownership of the set passes to the list. An empty or absent output gives an empty list,
		// as does a second call without a new compute.
		if (m_output && m_output->size() > 0)
			list.add(std::move(m_output));
		m_output.reset();
		return list;
	}
}
