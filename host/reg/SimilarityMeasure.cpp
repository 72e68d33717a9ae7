#include "host/reg/SimilarityMeasure.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/GlFilterImages.h"
#include "host/gl/GlMask.h"
#include "host/gl/GlReduction.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mask.h"
#include "host/lib/SharedImage.h"

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace Ostrelan
{
	namespace
	{
		const char* const kSimilarityMeasureCategory = "Reg.SimilarityMeasure";
		std::atomic<uint64_t> s_draws{0};

		// Per-pixel statistics on image 1's grid; image 2 and the weights are read at the same texture
		// coordinates. A pixel that does not count writes 0 in every channel, whatever its values.
		const char* const kStatisticsShader = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler img1;
uniform GenericSampler img2;
uniform vec2 map1;
uniform vec2 map2;
#ifdef WEIGHTS
uniform GenericSampler weights;
uniform vec2 mapW;
#endif
#ifdef WEIGHTS2
uniform GenericSampler weights2;
uniform vec2 mapW2;
#endif
uniform int stage;
uniform vec2 means;

#ifdef SAMPLER_3D
#define IVEC ivec3
#define VEC vec3
#define CORNERS 8
#define CORNER(k) ivec3((k) & 1, ((k) >> 1) & 1, ((k) >> 2) & 1)
#define PRODUCT(v) ((v).x * (v).y * (v).z)
#else
#define IVEC ivec2
#define VEC vec2
#define CORNERS 4
#define CORNER(k) ivec2((k) & 1, ((k) >> 1) & 1)
#define PRODUCT(v) ((v).x * (v).y)
#endif

// Linear interpolation between the texel centres (clamped at the edges), taken here rather than by the
// texture unit: a position within 1e-4 texel of a texel centre reads that texel alone, so a pixel of the
// same grid never mixes in its neighbours (whose values may be NaN where they do not count).
float sampleLinear(GenericSampler s, vec3 tc)
{
	IVEC size = textureSize(s, 0);
	VEC u = genericCoord(tc) * VEC(size) - 0.5;
	VEC i0 = floor(u + 1e-4);
	VEC f = u - i0;
	f = mix(f, VEC(0.0), lessThan(f, VEC(1e-4)));
	float v = 0.0;
	for (int k = 0; k < CORNERS; ++k)
	{
		IVEC o = CORNER(k);
		float w = PRODUCT(mix(VEC(1.0) - f, f, VEC(o)));
		if (w == 0.0)
			continue;
		v += w * texelFetch(s, clamp(IVEC(i0) + o, IVEC(0), size - 1), 0).x;
	}
	return v;
}

void main()
{
	float a = sampleLinear(img1, texCoord) * map1.x + map1.y;
	float b = sampleLinear(img2, texCoord) * map2.x + map2.y;
	float c = 1.0;
#ifdef WEIGHTS
	c *= sampleLinear(weights, texCoord) * mapW.x + mapW.y;
#endif
#ifdef WEIGHTS2
	c *= sampleLinear(weights2, texCoord) * mapW2.x + mapW2.y;
#endif
	bool keep = c > 0.0;
#ifdef INCLUDE_mask1
	keep = keep && mask1_maskValue(texCoord, vec4(a, 0.0, 0.0, 0.0)) != 0.0;
#endif
#ifdef INCLUDE_mask2
	keep = keep && mask2_maskValue(texCoord, vec4(b, 0.0, 0.0, 0.0)) != 0.0;
#endif
	if (!keep)
	{
		fragColor = vec4(0.0);
		return;
	}
	float da = a - means.x;
	float db = b - means.y;
	if (stage == 0)
		fragColor = vec4(c, c * a, c * b, 0.0);
	else if (stage == 1)
		fragColor = vec4(c * da, c * db, c, 0.0);
	else
		fragColor = vec4(c * da * da, c * db * db, c * da * db, 0.0);
}
)";

		// Sum along one axis over the window [p - radius, p + radius], pixels outside the image left out.
		const char* const kBoxSumShader = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler texIn;
uniform ivec3 size;
uniform ivec3 direction;
uniform int radius;

void main()
{
	ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
	vec4 s = vec4(0.0);
	for (int k = -radius; k <= radius; ++k)
	{
		ivec3 q = p + direction * k;
		if (all(greaterThanEqual(q, ivec3(0))) && all(lessThan(q, size)))
		{
#ifdef SAMPLER_3D
			s += texelFetch(texIn, q, 0);
#else
			s += texelFetch(texIn, q.xy, 0);
#endif
		}
	}
	fragColor = s;
}
)";

		// The local correlation of each pixel from its window sums (in double: the sums hold differences of
		// nearly equal numbers).
		const char* const kLocalShader = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler sum1;
uniform GenericSampler sum2;
uniform GenericSampler centre;
uniform double epsilon;
uniform dvec2 flatLevel;
uniform bool mapOnly;

#ifdef SAMPLER_3D
#define FETCH(s, p) texelFetch(s, p, 0)
#else
#define FETCH(s, p) texelFetch(s, (p).xy, 0)
#endif

void main()
{
	ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
	float c = FETCH(centre, p).z;
	dvec4 s1 = dvec4(FETCH(sum1, p));
	dvec4 s2 = dvec4(FETCH(sum2, p));
	double n = s1.z;
	fragColor = vec4(0.0);
	if (!(c > 0.0) || !(n > 0.0LF))
		return;
	double va = s2.x - s1.x * s1.x / n;
	double vb = s2.y - s1.y * s1.y / n;
	double cv = s2.z - s1.x * s1.y / n;
	// A window flat in both images says nothing; flat in one only, it shows no correlation and counts
	// with 0 (structure of one image over a flat part of the other is a mismatch, not a gap). Flat: a
	// window variance at most the share of the image's variance in flatLevel, or at most epsilon.
	bool flatA = va <= max(epsilon, flatLevel.x) * n, flatB = vb <= max(epsilon, flatLevel.y) * n;
	if (flatA && flatB)
		return;
	float r = flatA || flatB ? 0.0 : float(cv / sqrt(va * vb));
	fragColor = mapOnly ? vec4(r, 0.0, 0.0, 0.0) : vec4(c * r, c, r, 0.0);
}
)";

		/// original = normalised * x + y for reading the image's texture.
		Eigen::Vector2f readMap(const GlImage& image)
		{
			return GL::readValueMap(image).cast<float>();
		}

		std::unique_ptr<GL::ProgramCache> makeCache(const char* shader, bool is3D)
		{
			return std::make_unique<GL::ProgramCache>(GL::ImageProgram::fromSource(shader, GL::ImageProgram::genericSamplerDefine(is3D)));
		}
	}

	// ---------------------------------------------------------------------------------------------------

	SimilarityMeasureGl::SimilarityMeasureGl() = default;
	SimilarityMeasureGl::~SimilarityMeasureGl() = default;

	uint64_t SimilarityMeasureGl::drawCount() { return s_draws.load(); }
	void SimilarityMeasureGl::countDraw() { ++s_draws; }

	double SimilarityMeasureGl::fail(const std::string& reason, bool* ok)
	{
		m_lastError = reason;
		Log::log(Log::ERROR, kSimilarityMeasureCategory, reason);
		if (ok)
			*ok = false;
		return 0.0;
	}

	void SimilarityMeasureGl::succeed(bool* ok)
	{
		m_lastError.clear();
		if (ok)
			*ok = true;
	}

	int SimilarityMeasureGl::dimension(const SharedImage& image)
	{
		const ImageDescriptor& d = image.descriptor();
		if (d.slices > 1)
			return 3;
		return d.height > 1 ? 2 : 1;
	}

	bool SimilarityMeasureGl::acceptable(SharedImage* image, const SharedImage* other, const char* which) const
	{
		const ImageDescriptor& d = image->descriptor();
		if (d.channels != 1)
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory, std::string("Image ") + which + " refused: it has " + std::to_string(d.channels) + " channels (one is measured).");
			return false;
		}
		if (!GlImage::hasGpuForm(d.pixelType))
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory, std::string("Image ") + which + " refused: its pixel type has no GPU form.");
			return false;
		}
		const int dim = dimension(*image);
		if (dim < 2)
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory, std::string("Image ") + which + " refused: only 2-D and 3-D images are measured.");
			return false;
		}
		if (other && dimension(*other) != dim)
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory, std::string("Image ") + which + " refused: its dimension differs from the other image's.");
			return false;
		}
		return true;
	}

	bool SimilarityMeasureGl::setImage1(SharedImage* image)
	{
		if (image && !acceptable(image, m_image2, "1"))
			return false;
		m_image1 = image;
		return true;
	}

	bool SimilarityMeasureGl::setImage2(SharedImage* image)
	{
		if (image && !acceptable(image, m_image1, "2"))
			return false;
		m_image2 = image;
		return true;
	}

	void SimilarityMeasureGl::setWeights(SharedImage* weights, SharedImage* weights2)
	{
		m_weights = weights;
		m_weights2 = weights2;
	}

	void SimilarityMeasureGl::enableMasks(bool image1, bool image2)
	{
		m_useMask1 = image1;
		m_useMask2 = image2;
	}

	bool SimilarityMeasureGl::ready()
	{
		if (!m_image1 || !m_image2)
		{
			fail(std::string("No similarity without image ") + (m_image1 ? "2" : "1") + ".", nullptr);
			return false;
		}
		if (!GL::hasCurrentContext())
		{
			fail("No similarity without a current GL context.", nullptr);
			return false;
		}
		for (SharedImage* w : {m_weights, m_weights2})
			if (w && (w->descriptor().channels != 1 || !GlImage::hasGpuForm(w->descriptor().pixelType) || dimension(*w) != dimension(*m_image1)))
			{
				fail("No similarity: a weight image must be a one-channel image of the images' dimension.", nullptr);
				return false;
			}
		for (SharedImage* image : {m_image1, m_image2, m_weights, m_weights2})
			if (image && (!image->gl() || !image->gl()->isValid()))
			{
				fail("No similarity: an image has no GPU copy.", nullptr);
				return false;
			}
		const std::shared_ptr<Mask> masks[2] = {m_useMask1 ? m_image1->mask() : nullptr, m_useMask2 ? m_image2->mask() : nullptr};
		for (const auto& mask : masks)
			if (mask && !mask->glMask())
			{
				fail("No similarity: a mask of the images has no GPU form.", nullptr);
				return false;
			}
		return true;
	}

	GlImage& SimilarityMeasureGl::workImage(int index, int channels)
	{
		const ImageDescriptor& d = m_image1->descriptor();
		auto& slot = m_work[index];
		if (!slot || slot->width() != d.width || slot->height() != d.height || slot->slices() != d.slices || slot->channels() != channels)
			slot = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, channels));
		return *slot;
	}

	bool SimilarityMeasureGl::drawStatistics(int stage, const Eigen::Vector2d& means, GlImage& target)
	{
		const bool is3D = dimension(*m_image1) == 3;
		auto& cache = m_statistics[is3D ? 1 : 0];
		const std::shared_ptr<Mask> mask1 = m_useMask1 ? m_image1->mask() : nullptr;
		const std::shared_ptr<Mask> mask2 = m_useMask2 ? m_image2->mask() : nullptr;
		const auto include1 = mask1 ? mask1->glMask()->createMultiInclude("mask1") : nullptr;
		const auto include2 = mask2 ? mask2->glMask()->createMultiInclude("mask2") : nullptr;
		std::string defines;
		if (m_weights)
			defines += "\n#define WEIGHTS\n";
		if (m_weights2)
			defines += "\n#define WEIGHTS2\n";
		try
		{
			if (!cache)
				cache = makeCache(kStatisticsShader, is3D);
			auto* program = static_cast<GL::ImageProgram*>(
				cache->getProgram(std::vector<const GL::MultiAbstractInclude*>{include1.get(), include2.get()}, defines));
			program->enable();
			const GlImage& g1 = *m_image1->gl();
			const GlImage& g2 = *m_image2->gl();
			program->setArgument("img1", g1);
			program->setArgument("img2", g2);
			program->setArgument("map1", readMap(g1));
			program->setArgument("map2", readMap(g2));
			if (m_weights)
			{
				program->setArgument("weights", *m_weights->gl());
				program->setArgument("mapW", readMap(*m_weights->gl()));
			}
			if (m_weights2)
			{
				program->setArgument("weights2", *m_weights2->gl());
				program->setArgument("mapW2", readMap(*m_weights2->gl()));
			}
			program->setArgument("stage", stage);
			program->setArgument("means", Eigen::Vector2f(means.cast<float>()));
			if (include1)
				include1->setIncludeArguments(*program, "mask1");
			if (include2)
				include2->setIncludeArguments(*program, "mask2");
			const bool drawn = program->compute(target);
			program->unbindImages(true);
			program->disable();
			countDraw();
			if (!drawn)
				fail("The statistics pass of the similarity did not draw.", nullptr);
			return drawn;
		}
		catch (const std::exception& e)
		{
			fail(std::string("The statistics pass of the similarity failed: ") + e.what(), nullptr);
			return false;
		}
	}

	std::vector<double> SimilarityMeasureGl::reduceMeans(const GlImage& image)
	{
		if (!m_reduction)
			m_reduction = std::make_unique<GL::GlReduction>(GL::GlReduction::Mean);
		return m_reduction->reduce(image);
	}

	bool SimilarityMeasureGl::weightedMeans(Eigen::Vector2d& means, double& weightMean)
	{
		GlImage& stats = workImage(0);
		if (!drawStatistics(0, Eigen::Vector2d::Zero(), stats))
			return false;
		const std::vector<double> m = reduceMeans(stats);
		if (m.size() < 3)
		{
			fail("The reduction of the similarity's statistics failed.", nullptr);
			return false;
		}
		weightMean = m[0];
		if (!(m[0] > 0.0))
		{
			fail("No similarity: no pixel counts (masks or weights leave out every pixel).", nullptr);
			return false;
		}
		means = Eigen::Vector2d(m[1] / m[0], m[2] / m[0]);
		return true;
	}

	// ---------------------------------------------------------------------------------------------------

	double SimilarityMeasureNCC_GL::compute(bool* ok)
	{
		if (ok)
			*ok = false;
		if (!ready())
			return 0.0;
		Eigen::Vector2d means;
		double weightMean = 0.0;
		if (!weightedMeans(means, weightMean))
			return 0.0;
		GlImage& products = workImage(1);
		if (!drawStatistics(2, means, products))
			return 0.0;
		const std::vector<double> m = reduceMeans(products);
		if (m.size() < 3)
			return fail("The reduction of the similarity's statistics failed.", ok);
		if (!std::isfinite(m[0]) || !std::isfinite(m[1]) || !std::isfinite(m[2]))
			return fail("No similarity: the counted pixels hold values that are not finite.", ok);
		if (!(m[0] / weightMean > kEpsilon) || !(m[1] / weightMean > kEpsilon))
			return fail("No similarity: an image has zero variance over the counted pixels.", ok);
		const double value = m[2] / std::sqrt(m[0] * m[1]);
		if (!std::isfinite(value))
			return fail("No similarity: the counted pixels hold values that are not finite.", ok);
		succeed(ok);
		return value;
	}

	// ---------------------------------------------------------------------------------------------------

	SimilarityMeasureLNCC_GL::SimilarityMeasureLNCC_GL() = default;
	SimilarityMeasureLNCC_GL::~SimilarityMeasureLNCC_GL() = default;

	bool SimilarityMeasureLNCC_GL::setPatchSize(int edge, int step, int kind)
	{
		if (edge < 3 || edge % 2 == 0 || step != 1 || kind != 0)
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory,
				"Patch size refused: the window edge must be odd and at least 3, the step 1 and the window kind 0 (box).");
			return false;
		}
		m_edge = edge;
		return true;
	}

	bool SimilarityMeasureLNCC_GL::drawLocal()
	{
		if (!ready())
			return false;
		Eigen::Vector2d means;
		double weightMean = 0.0;
		if (!weightedMeans(means, weightMean))
			return false;
		GlImage& centred = workImage(1);
		GlImage& products = workImage(2);
		if (!drawStatistics(1, means, centred) || !drawStatistics(2, means, products))
			return false;
		// The variances of the two images over the counted pixels set the level below which a window is
		// flat in that image.
		const std::vector<double> variances = reduceMeans(products);
		if (variances.size() < 2)
		{
			fail("The reduction of the similarity's statistics failed.", nullptr);
			return false;
		}
		m_flatLevel = kFlatShare * Eigen::Vector2d(variances[0], variances[1]) / weightMean;

		const bool is3D = dimension(*m_image1) == 3;
		const ImageDescriptor& d = m_image1->descriptor();
		const Eigen::Vector3i size(d.width, d.height, d.slices);
		try
		{
			auto& boxCache = m_boxSum[is3D ? 1 : 0];
			if (!boxCache)
				boxCache = makeCache(kBoxSumShader, is3D);
			auto* box = static_cast<GL::ImageProgram*>(boxCache->getProgram(std::vector<const GL::MultiAbstractInclude*>{}, ""));
			auto pass = [&](const GlImage& in, const GlImage& out, const Eigen::Vector3i& direction) {
				box->enable();
				box->setArgument("texIn", in);
				box->setArgument("size", size);
				box->setArgument("direction", direction);
				box->setArgument("radius", m_edge / 2);
				const bool drawn = box->compute(out);
				box->unbindImages(true);
				box->disable();
				countDraw();
				return drawn;
			};
			// in -> x -> y (-> z), ending in out; tmp is scratch.
			auto boxSum = [&](const GlImage& in, GlImage& out, GlImage& tmp) {
				if (!is3D)
					return pass(in, tmp, {1, 0, 0}) && pass(tmp, out, {0, 1, 0});
				return pass(in, out, {1, 0, 0}) && pass(out, tmp, {0, 1, 0}) && pass(tmp, out, {0, 0, 1});
			};
			GlImage& sum1 = workImage(3);
			GlImage& sum2 = workImage(4);
			GlImage& tmp = workImage(5);
			if (!boxSum(centred, sum1, tmp) || !boxSum(products, sum2, tmp))
			{
				fail("The window sums of the local similarity did not draw.", nullptr);
				return false;
			}
			auto& localCache = m_local[is3D ? 1 : 0];
			if (!localCache)
				localCache = makeCache(kLocalShader, is3D);
			auto* local = static_cast<GL::ImageProgram*>(localCache->getProgram(std::vector<const GL::MultiAbstractInclude*>{}, ""));
			local->enable();
			local->setArgument("sum1", sum1);
			local->setArgument("sum2", sum2);
			local->setArgument("centre", centred);
			local->setArgument("epsilon", kEpsilon);
			local->setArgument("flatLevel", m_flatLevel);
			local->setArgument("mapOnly", false);
			const bool drawn = local->compute(tmp);
			local->unbindImages(true);
			local->disable();
			countDraw();
			if (!drawn)
				fail("The local correlation pass did not draw.", nullptr);
			return drawn;
		}
		catch (const std::exception& e)
		{
			fail(std::string("The local similarity failed: ") + e.what(), nullptr);
			return false;
		}
	}

	double SimilarityMeasureLNCC_GL::compute(bool* ok)
	{
		if (ok)
			*ok = false;
		if (!drawLocal())
			return 0.0;
		const std::vector<double> m = reduceMeans(workImage(5));
		if (m.size() < 2)
			return fail("The reduction of the local similarity failed.", ok);
		if (!std::isfinite(m[0]) || !std::isfinite(m[1]))
			return fail("No similarity: the counted pixels hold values that are not finite.", ok);
		if (!(m[1] > 0.0))
			return fail("No similarity: every window is flat in both images or empty.", ok);
		succeed(ok);
		return m[0] / m[1];
	}

	std::unique_ptr<SharedImage> SimilarityMeasureLNCC_GL::computePerPixel(bool* ok)
	{
		if (ok)
			*ok = false;
		if (!drawLocal())
			return nullptr;
		const ImageDescriptor& d = m_image1->descriptor();
		auto map = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, 1));
		// The local pass again, writing the correlation alone into the one-channel map.
		try
		{
			const bool is3D = dimension(*m_image1) == 3;
			auto* local = static_cast<GL::ImageProgram*>(m_local[is3D ? 1 : 0]->getProgram(std::vector<const GL::MultiAbstractInclude*>{}, ""));
			local->enable();
			local->setArgument("sum1", workImage(3));
			local->setArgument("sum2", workImage(4));
			local->setArgument("centre", workImage(1));
			local->setArgument("epsilon", kEpsilon);
			local->setArgument("flatLevel", m_flatLevel);
			local->setArgument("mapOnly", true);
			const bool drawn = local->compute(*map);
			local->unbindImages(true);
			local->disable();
			countDraw();
			if (!drawn)
			{
				fail("The local correlation map did not draw.", ok);
				return nullptr;
			}
		}
		catch (const std::exception& e)
		{
			fail(std::string("The local correlation map failed: ") + e.what(), ok);
			return nullptr;
		}
		auto image = std::make_unique<SharedImage>(std::move(map));
		image->setMatrix(m_image1->matrix());
		succeed(ok);
		return image;
	}

	// ---------------------------------------------------------------------------------------------------

	SimilarityMeasureWrapper::SimilarityMeasureWrapper(SharedImage* image1, SharedImage* image2, int mode)
	{
		if (mode != 2 && mode != 3)
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory, "Similarity measure mode " + std::to_string(mode) + " is not supported; using mode 2 (NCC).");
			mode = 2;
		}
		m_measure = makeMeasure(mode);
		setImage1(image1);
		setImage2(image2);
	}

	SimilarityMeasureWrapper::~SimilarityMeasureWrapper() = default;

	std::unique_ptr<SimilarityMeasureGl> SimilarityMeasureWrapper::makeMeasure(int mode) const
	{
		std::unique_ptr<SimilarityMeasureGl> measure;
		if (mode == 3)
		{
			auto local = std::make_unique<SimilarityMeasureLNCC_GL>();
			local->setPatchSize(m_edge, 1, 0);
			measure = std::move(local);
		}
		else
			measure = std::make_unique<SimilarityMeasureNCC_GL>();
		if (m_measure)
		{
			measure->setImage1(m_measure->image1());
			measure->setImage2(m_measure->image2());
			measure->enableMasks(m_measure->maskEnabled1(), m_measure->maskEnabled2());
		}
		measure->setWeights(m_weights, m_weights2);
		return measure;
	}

	bool SimilarityMeasureWrapper::setMode(int mode)
	{
		if (mode != 2 && mode != 3)
		{
			Log::log(Log::WARNING, kSimilarityMeasureCategory, "Similarity measure mode " + std::to_string(mode) + " is not supported; the mode stays " +
				std::to_string(m_measure->mode()) + ".");
			return false;
		}
		if (mode != m_measure->mode())
			m_measure = makeMeasure(mode);
		return true;
	}

	bool SimilarityMeasureWrapper::setImage1(SharedImage* image) { return m_measure->setImage1(image); }
	bool SimilarityMeasureWrapper::setImage2(SharedImage* image) { return m_measure->setImage2(image); }

	void SimilarityMeasureWrapper::setWeights(SharedImage* weights, SharedImage* weights2)
	{
		m_weights = weights;
		m_weights2 = weights2;
		m_measure->setWeights(weights, weights2);
	}

	void SimilarityMeasureWrapper::enableMasks(bool image1, bool image2) { m_measure->enableMasks(image1, image2); }

	bool SimilarityMeasureWrapper::setPatchSize(int edge, int step, int kind)
	{
		SimilarityMeasureLNCC_GL probe;
		if (!probe.setPatchSize(edge, step, kind))
			return false;
		m_edge = edge;
		if (auto* local = dynamic_cast<SimilarityMeasureLNCC_GL*>(m_measure.get()))
			local->setPatchSize(edge, step, kind);
		return true;
	}

	double SimilarityMeasureWrapper::compute(bool* ok, std::string* error)
	{
		const double value = m_measure->compute(ok);
		if (error)
			*error = m_measure->lastError();
		return value;
	}

	std::unique_ptr<SharedImage> SimilarityMeasureWrapper::computePerPixel(bool* ok)
	{
		if (auto* local = dynamic_cast<SimilarityMeasureLNCC_GL*>(m_measure.get()))
			return local->computePerPixel(ok);
		auto local = makeMeasure(3);
		return static_cast<SimilarityMeasureLNCC_GL&>(*local).computePerPixel(ok);
	}

	SimilarityMeasureGl* SimilarityMeasureWrapper::measure(bool rebuild)
	{
		if (rebuild)
			m_measure = makeMeasure(m_measure->mode());
		return m_measure.get();
	}

	void SimilarityMeasureWrapper::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Eigen::Vector3i patch;
		if (properties->param("patchSize", patch))
			setPatchSize(patch[0], patch[1], patch[2]);
		int mode = 0;
		if (properties->param("mode", mode))
			setMode(mode);
	}

	void SimilarityMeasureWrapper::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("mode", m_measure->mode());
		properties->setParam("patchSize", patchSize());
	}
}
