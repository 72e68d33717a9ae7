// The grid correction object: catalogue test, settings, construction of the resampled frames, detections,
// mirroring and output.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/common/LogCapture.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GridCorrectionObjectTest
{
	namespace
	{
		using Access = GridBasedDistortionCorrectionTestAccess;
		using G = GridBasedDistortionCorrection;

		/// Collects the log records while it lives and prints them when the test has failed.
		class LogCapture : public Ostrelan::TestSupport::LogCapture
		{
		public:
			~LogCapture()
			{
				if (testing::Test::HasFailure())
					for (const Log::Record& r : records)
						std::cerr << "log " << r.level << " [" << r.category << "] " << r.text << "\n";
			}
			/// Records of the level without a category whose text is the given one.
			int count(int level, const std::string& text) const { return Ostrelan::TestSupport::LogCapture::count(level, "", text); }
		};

		std::shared_ptr<SharedImage> floatFrame(int w, int h, Eigen::Vector2d spacing, const std::function<float(int, int)>& f)
		{
			ImageDescriptor d(PixelType::Float, w, h);
			d.setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
			auto typed = std::make_unique<TypedImage<float>>(d);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					typed->at(x, y) = f(x, y);
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(typed)));
		}

		std::unique_ptr<SharedImageSet> xraySet(std::vector<std::shared_ptr<SharedImage>> frames)
		{
			auto set = std::make_unique<SharedImageSet>();
			set->setModality(Data::XRay);
			for (auto& f : frames)
				set->add(f);
			return set;
		}

		/// A bead-grid frame of the fixture: 512², beads of radius 5 px every 40 px.
		BeadGrid::Spec gridSpec(Eigen::Vector2d spacing, double angle = 8.0)
		{
			BeadGrid::Spec spec;
			spec.width = spec.height = 512;
			spec.spacing = spacing;
			spec.lattice = {{255.5 + 3.2, 255.5 - 6.7}, 40.0, angle};
			spec.radius = 5.0;
			spec.background = 0.9;
			spec.darkening = 0.6;
			return spec;
		}

		/// The frame's value at a world point by bilinear interpolation between pixel centres (the reference).
		double bilinear(const SharedImage& image, const Eigen::Vector3d& world)
		{
			const Eigen::Vector3d p = image.worldToPixel(world);
			const auto& t = dynamic_cast<const TypedImage<float>&>(*image.mem());
			const int x0 = int(std::floor(p.x())), y0 = int(std::floor(p.y()));
			const double fx = p.x() - x0, fy = p.y() - y0;
			auto v = [&](int x, int y) { return double(t.at(x, y)); };
			return (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x0 + 1, y0)) + fy * ((1 - fx) * v(x0, y0 + 1) + fx * v(x0 + 1, y0 + 1));
		}

		double texDistance(const SharedImage& frame, int x, int y)
		{
			const ImageDescriptor& d = frame.descriptor();
			return std::hypot((x + 0.5) / d.width - 0.5, (y + 0.5) / d.height - 0.5);
		}

		float pixel(SharedImage& s, int x, int y)
		{
			s.syncMem();
			return dynamic_cast<TypedImage<float>&>(*s.mem()).at(x, y);
		}

		/// The frame's float pixels in memory, synchronised once: for loops over whole frames, where a
		/// synchronisation per pixel would dominate.
		const TypedImage<float>& pixels(SharedImage& s)
		{
			s.syncMem();
			return dynamic_cast<const TypedImage<float>&>(*s.mem());
		}
	}

	TEST(GridCorrectionObject, CreateCompatibleTakesExactlyOneXRaySet)
	{
		auto xray = xraySet({floatFrame(32, 32, {1, 1}, [](int, int) { return 1.0f; })});
		auto other = xraySet({floatFrame(32, 32, {1, 1}, [](int, int) { return 1.0f; })});
		auto ct = std::make_unique<SharedImageSet>(floatFrame(8, 8, {1, 1}, [](int, int) { return 1.0f; }));
		ct->setModality(Data::CT);

		Algorithm* created = nullptr;
		EXPECT_TRUE(G::createCompatible(DataList({xray.get()})));
		ASSERT_TRUE(G::createCompatible(DataList({xray.get()}), &created));
		ASSERT_NE(created, nullptr);
		std::unique_ptr<Algorithm> owned(created);
		auto* grid = dynamic_cast<G*>(owned.get());
		ASSERT_NE(grid, nullptr);
		EXPECT_EQ(grid->projections(), xray.get());

		for (const DataList& refused : {DataList({xray.get(), other.get()}), DataList({ct.get()}), DataList()})
		{
			Algorithm* none = nullptr;
			EXPECT_FALSE(G::createCompatible(refused, &none));
			EXPECT_EQ(none, nullptr);
		}
	}

	TEST(GridCorrectionObject, SettingsActionsAndConstants)
	{
		SharedImageSet empty;
		empty.setModality(Data::XRay);
		G grid(empty);

		const std::vector<std::string> keys = {"beadDetectionMode", "applyDeformation", "cleanBeads", "inpaintBeads", "maxRelativeDistortion", "debugMode", "addMissingDetections"};
		ASSERT_EQ(grid.parameters().size(), keys.size());
		for (size_t i = 0; i < keys.size(); ++i)
			EXPECT_EQ(grid.parameters()[i]->name(), keys[i]);
		EXPECT_EQ(grid.p_beadDetectionMode.value(), G::MorphologicalClosing);
		EXPECT_TRUE(grid.p_applyDeformation.value());
		EXPECT_TRUE(grid.p_cleanBeads.value());
		EXPECT_TRUE(grid.p_inpaintBeads.value());
		EXPECT_EQ(grid.p_maxRelativeDistortion.value(), 0.25);
		EXPECT_FALSE(grid.p_debugMode.value());
		EXPECT_FALSE(grid.p_addMissingDetections.value());

		Properties written;
		grid.configuration(&written);
		int value = -1, def = -1;
		EXPECT_TRUE(written.param("beadDetectionMode", value));
		EXPECT_TRUE(written.paramDefault("beadDetectionMode", def));
		EXPECT_EQ(value, 1);
		EXPECT_EQ(def, 1);
		EXPECT_EQ(written.paramType("beadDetectionMode"), 8);
		const Properties::Attributes attributes = written.paramAttributes("beadDetectionMode");
		ASSERT_EQ(attributes.size(), 1u);
		EXPECT_EQ(attributes[0].first, "values");
		EXPECT_EQ(attributes[0].second, "HoughTransform,MorphologicalClosing,None");
		for (const std::string& key : std::initializer_list<std::string>{"applyDeformation", "addMissingDetections"})
			EXPECT_TRUE(written.paramAttributes(key).empty()) << key;
		// The tolerance is above 0, an end that is no value of its own: its description says so.
		const Properties::Attributes tolerance = written.paramAttributes("maxRelativeDistortion");
		ASSERT_EQ(tolerance.size(), 1u);
		EXPECT_EQ(tolerance[0].first, "description");
		EXPECT_NE(tolerance[0].second.find("above 0"), std::string::npos);

		// Read back from the stored text: the number selects the enumerator.
		Properties stored;
		stored.setParam("beadDetectionMode", "0");
		grid.configure(&stored);
		EXPECT_EQ(grid.p_beadDetectionMode.value(), G::HoughTransform);
		const std::string text = PropertiesIO::saveToString(written);
		const std::unique_ptr<Properties> reread = PropertiesIO::loadFromString(text);
		ASSERT_NE(reread, nullptr) << text;
		EXPECT_EQ(reread->paramType("beadDetectionMode"), 8);
		grid.configure(reread.get());
		EXPECT_EQ(grid.p_beadDetectionMode.value(), G::MorphologicalClosing);

		ASSERT_EQ(grid.actions().size(), 2u);
		EXPECT_EQ(grid.actions()[0].id, "detectGrid");
		EXPECT_EQ(grid.actions()[0].label, "Detect grid");
		EXPECT_EQ(grid.actions()[1].id, "addMissingDetections");
		EXPECT_EQ(grid.actions()[1].label, "Add missing detections");

		// The constants, read through their definitions (taking the address needs the exported symbol).
		const double* padding = &G::m_paddingFactor;
		const int* ints[] = {&G::m_resampledSize, &G::m_minBeadRadiusPxOnResampled, &G::m_maxBeadRadiusPxOnResampled,
							 &G::m_minBeadsPerFullRow, &G::m_maxBeadsPerFullRow};
		EXPECT_EQ(*padding, 0.8);
		const int expected[] = {1024, 2, 15, 3, 20};
		for (int i = 0; i < 5; ++i)
			EXPECT_EQ(*ints[i], expected[i]) << i;
	}

	TEST(GridCorrectionObject, EmptySetStopsConstructionAndEveryStepFailsCleanly)
	{
		SharedImageSet empty;
		empty.setModality(Data::XRay);
		LogCapture log;
		G grid(empty);
		EXPECT_EQ(log.count(Log::ERROR, "Need at least one projection"), 1);
		EXPECT_EQ(grid.resampledProjections(), nullptr);

		EXPECT_FALSE(grid.isInsideCropRadius({0.0, 0.0}, 0));
		grid.flipProjection(0);
		EXPECT_EQ(log.count(Log::ERROR, "Invalid index 0 provided to flipProjection"), 1);
		EXPECT_TRUE(grid.takeOutput().empty());
	}

	// A fixture frame at 0.5 mm, placed off the world origin: a 1024² float frame, spacing 2.5 · 127.5 / 1024 mm,
	// centred on the frame centre; inside the circle the bilinear samples of the input, outside a fill without
	// zeros within the inside's range.
	TEST(GridCorrectionObject, ResampledFramesOfTheExposedCircle)
	{
		// One frame: making the resampled frame costs seconds in the sanitised build, and several frames of
		// one set are placed each by its own field in FieldDetectionPlacesTheResampledFramesWhenFirstNeeded.
		const BeadGrid::Phantom phantom(gridSpec({0.5, 0.5}, -5.0));
		std::shared_ptr<SharedImage> frame = phantom.image();
		Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
		placed.block<3, 1>(0, 3) = Eigen::Vector3d(12.0, -7.0, 3.0);
		frame->setMatrixToWorld(placed);
		auto set = xraySet({frame});
		auto originals = xraySet({frame->clone()});

		LogCapture log;
		G grid(*set);
		SharedImageSet* resampled = grid.resampledProjections();
		ASSERT_NE(resampled, nullptr);
		ASSERT_EQ(resampled->size(), 1);
		EXPECT_EQ(log.count(Log::WARNING, "Spacing is not isotropic, resampling to isotropic spacing"), 0);
		SharedImage& r = *resampled->get(0);
		const ImageDescriptor& d = r.descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Float);
		EXPECT_EQ(d.width, 1024);
		EXPECT_EQ(d.height, 1024);
		EXPECT_EQ(d.slices, 1);
		EXPECT_EQ(d.channels, 1);
		EXPECT_NEAR(d.spacing.x(), 2.5 * 127.5 / 1024.0, 1e-12);
		EXPECT_NEAR(d.spacing.y(), 2.5 * 127.5 / 1024.0, 1e-12);
		EXPECT_EQ(r.mask(), nullptr);
		// Centred on the projection frame's centre (its translation), axes along the world axes.
		const Eigen::Matrix4d toWorld = r.matrixToWorld();
		EXPECT_TRUE((toWorld.block<3, 3>(0, 0).isIdentity(1e-12)));
		const Eigen::Vector3d centre = originals->get(0)->matrixToWorld().block<3, 1>(0, 3);
		EXPECT_LT((toWorld.block<3, 1>(0, 3) - centre).norm(), 1e-9);

		// Inside: bilinear samples of the input at five points.
		const SharedImage& source = *originals->get(0);
		const int points[][2] = {{511, 511}, {300, 420}, {700, 650}, {512, 200}, {830, 512}};
		for (const auto& p : points)
		{
			ASSERT_LT(texDistance(r, p[0], p[1]), 0.4);
			const double expected = bilinear(source, r.pixelToWorld(Eigen::Vector3d(p[0], p[1], 0.0)));
			EXPECT_NEAR(pixel(r, p[0], p[1]), expected, 1e-4 * std::abs(expected)) << p[0] << ", " << p[1];
		}
		// Outside: filled, no zero left, within the inside's range.
		const TypedImage<float>& values = pixels(r);
		double lo = 1e300, hi = -1e300;
		for (int y = 0; y < 1024; ++y)
			for (int x = 0; x < 1024; ++x)
				if (texDistance(r, x, y) < 0.4)
				{
					lo = std::min(lo, double(values.at(x, y)));
					hi = std::max(hi, double(values.at(x, y)));
				}
		int zeros = 0, outOfRange = 0;
		for (int y = 0; y < 1024; ++y)
			for (int x = 0; x < 1024; ++x)
				if (texDistance(r, x, y) >= 0.4)
				{
					const float v = values.at(x, y);
					zeros += v == 0.0f;
					outOfRange += !(v >= lo - 1e-5 && v <= hi + 1e-5);
				}
		EXPECT_EQ(zeros, 0);
		EXPECT_EQ(outOfRange, 0);
		// The input frame is left as it was.
		for (int i = 0; i < 512 * 512; i += 997)
			EXPECT_EQ(pixel(*set->get(0), i % 512, i / 512), pixel(*originals->get(0), i % 512, i / 512));
	}

	// Making the algorithm resamples nothing and says nothing, even on frames whose field cannot be found (a
	// panel or a description makes it on whatever it is given); the first step that needs the resampled frames
	// makes them, once, from the projections as they are then, and reports what it finds. The field detection
	// decides each frame's centre and radius: a cropped field moves the centre, a frame without exposure keeps
	// frame 0's centre and half its smaller extent, an anisotropic frame is first made isotropic at the smaller
	// spacing (warning once). One set holds the three frames: each resampled frame costs seconds in the
	// sanitised build.
	TEST(GridCorrectionObject, FieldDetectionPlacesTheResampledFramesWhenFirstNeeded)
	{
		// 1000 × 60, exposed in columns 10 … 979 (borders 10 and 20): centre column (1000 + 10 − 20 − 1) / 2 = 494.5,
		// radius ⌊min(969, 59) / 2⌋ = 29 pixels of 1 mm; an all-zero second frame keeps the defaults.
		auto cropped = floatFrame(1000, 60, {1.0, 1.0}, [](int x, int) { return x >= 10 && x <= 979 ? 0.8f : 0.0f; });
		auto dark = floatFrame(1000, 60, {1.0, 1.0}, [](int, int) { return 0.0f; });
		Eigen::Matrix4d darkPlacement = Eigen::Matrix4d::Identity();
		darkPlacement.block<3, 1>(0, 3) = Eigen::Vector3d(40.0, 5.0, 0.0);
		dark->setMatrixToWorld(darkPlacement);
		// 200 × 400 pixels at (0.5, 0.25) mm, fully exposed: isotropic copy 400² at 0.25 → r = ⌊399 / 2⌋ · 0.25.
		auto anisotropic = floatFrame(200, 400, {0.5, 0.25}, [](int x, int y) { return 0.5f + 0.001f * float(x + y); });
		auto set = xraySet({cropped, dark, anisotropic});

		LogCapture log;
		G grid(*set);
		EXPECT_TRUE(log.records.empty()) << log.records.front().text;
		EXPECT_EQ(Access::resampledProjections(grid), nullptr);
		// The exposed part of frame 0 changes before the first need.
		auto* first = dynamic_cast<TypedImage<float>*>(cropped->mem());
		ASSERT_NE(first, nullptr);
		for (int y = 0; y < 60; ++y)
			for (int x = 10; x <= 979; ++x)
				first->at(x, y) = 0.75f;
		cropped->setDirtyMem();

		// The crop test needs the resampled placement: the first need. World (0, 0) lies 5 mm from frame 0's
		// centre, well inside its crop radius of 29 mm.
		EXPECT_TRUE(grid.isInsideCropRadius({0.0, 0.0}, 0));
		SharedImageSet* made = Access::resampledProjections(grid).get();
		ASSERT_NE(made, nullptr);
		ASSERT_EQ(made->size(), 3);
		EXPECT_EQ(grid.resampledProjections(), made) << "made once";
		EXPECT_EQ(log.count(Log::ERROR, "MaskFluoroAlgorithm failed"), 1) << "the unexposed frame";
		EXPECT_EQ(log.count(Log::WARNING, "Spacing is not isotropic, resampling to isotropic spacing"), 1);
		EXPECT_NEAR(pixel(*made->get(0), 512, 512), 0.75f, 1e-6);

		const SharedImage& placedFirst = *made->get(0);
		const Eigen::Vector3d expectedCentre = cropped->pixelToWorld(Eigen::Vector3d(494.5, 29.5, 0.0));
		EXPECT_LT((placedFirst.matrixToWorld().block<3, 1>(0, 3) - expectedCentre).norm(), 1e-9);
		EXPECT_NEAR(expectedCentre.x(), -5.0, 1e-9);
		EXPECT_NEAR(placedFirst.descriptor().spacing.x(), 2.5 * 29.0 / 1024.0, 1e-12);

		const SharedImage& second = *made->get(1);
		// Defaults: frame 0's centre and half of frame 0's smaller extent (60 mm).
		EXPECT_LT((second.matrixToWorld().block<3, 1>(0, 3).norm()), 1e-9);
		EXPECT_NEAR(second.descriptor().spacing.x(), 2.5 * 30.0 / 1024.0, 1e-12);

		EXPECT_NEAR(made->get(2)->descriptor().spacing.x(), 2.5 * 199 * 0.25 / 1024.0, 1e-12);
	}

	namespace
	{
		/// The darkness-weighted centroid, in pixels, of the disc of radius `r` around `c` on a frame whose
		/// background is `background`.
		Eigen::Vector2d darkCentroid(SharedImage& frame, const Eigen::Vector2d& c, double r, double background)
		{
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			double weight = 0.0;
			for (int y = int(c.y() - r); y <= int(c.y() + r) + 1; ++y)
				for (int x = int(c.x() - r); x <= int(c.x() + r) + 1; ++x)
				{
					if ((Eigen::Vector2d(x, y) - c).norm() > r)
						continue;
					const double w = background - pixel(frame, x, y);
					sum += w * Eigen::Vector2d(x, y);
					weight += w;
				}
			return sum / weight;
		}
	}

	// Mirroring one frame: pixels, detections, lattice map and the resampled frame; twice restores everything;
	// an index outside the frames changes nothing.
	TEST(GridCorrectionObject, FlipProjectionMirrorsTheFrameAndWhatDerivesFromIt)
	{
		BeadGrid::Spec spec = gridSpec({0.5, 0.5}, 11.0);
		spec.width = 200;
		spec.height = 160;
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement.block<3, 1>(0, 3) = Eigen::Vector3d(3.0, -2.0, 0.0);
		spec.imageToWorld = placement;
		spec.lattice = {{101.3, 77.9}, 40.0, 11.0};
		const BeadGrid::Phantom phantom(spec);
		auto frame = std::shared_ptr<SharedImage>(phantom.image());
		auto set = xraySet({frame});
		G grid(*set);
		ASSERT_NE(grid.resampledProjections(), nullptr);

		std::vector<G::BeadDetection> detections;
		for (const BeadGrid::Bead& b : phantom.beads())
			if (b.inside)
			{
				G::BeadDetection d;
				d.center = b.distortedWorld;
				d.radius = 2.5;
				d.gridIndex = b.index;
				detections.push_back(d);
			}
		ASSERT_GE(detections.size(), 8u);
		int beadsChanged = 0, latticeChanged = 0;
		grid.signalBeadsChanged.connect(nullptr, [&] { ++beadsChanged; });
		grid.signalLatticeChanged.connect(nullptr, [&] { ++latticeChanged; });
		grid.setBeadsCenters({detections});
		EXPECT_EQ(beadsChanged, 1);
		ASSERT_TRUE(grid.beadCenters().has_value());
		ASSERT_EQ(grid.beadCenters()->size(), 1u);

		const Eigen::Matrix3d lattice = phantom.latticeToWorldMatrix();
		Access::latticeToBeads(grid) = {lattice};

		const auto projectionBefore = frame->clone();
		SharedImage& resampled = *grid.resampledProjections()->get(0);
		const auto resampledBefore = resampled.clone();
		const Eigen::Matrix4d resampledPlacement = resampled.matrixToWorld();

		grid.flipProjection(0);
		EXPECT_EQ(beadsChanged, 2);
		EXPECT_EQ(latticeChanged, 1);
		// Pixels mirrored left to right.
		for (int y = 0; y < 160; y += 13)
			for (int x = 0; x < 200; x += 7)
				ASSERT_EQ(pixel(*frame, x, y), pixel(*projectionBefore, 199 - x, y));
		// Every mirrored detection lies on the mirrored bead: the dark centroid of the flipped frame around it.
		for (const G::BeadDetection& d : grid.beadCenters()->front())
		{
			const Eigen::Vector2d p = frame->worldToPixel(Eigen::Vector3d(d.center.x(), d.center.y(), 0.0)).head<2>();
			const Eigen::Vector2d centroid = darkCentroid(*frame, p, spec.radius + 1.5, spec.background);
			EXPECT_LT((centroid - p).norm(), 0.05) << p.transpose();
		}
		// The lattice map sends each lattice index onto its mirrored detection.
		const Eigen::Matrix3d mirrored = *grid.latticeToBeads()[0];
		for (const G::BeadDetection& d : grid.beadCenters()->front())
		{
			const Eigen::Vector3d h = mirrored * Eigen::Vector3d(d.gridIndex->x(), d.gridIndex->y(), 1.0);
			const Eigen::Vector2d ideal = h.head<2>() / h.z();
			// The fixture is undistorted, so the ideal and the detected positions coincide.
			EXPECT_LT((ideal - d.center).norm(), 1e-9);
		}
		// The resampled frame shows the mirrored projection: inside the circle its value at every sampled pixel
		// equals the mirrored projection's bilinear value at that pixel's world position.
		int compared = 0, differing = 0;
		const TypedImage<float>& mirroredValues = pixels(resampled);
		for (int y = 1; y < 1024; y += 3)
			for (int x = 1; x < 1024; x += 3)
			{
				if (texDistance(resampled, x, y) >= 0.38)
					continue;
				const Eigen::Vector3d world = resampled.pixelToWorld(Eigen::Vector3d(x, y, 0.0));
				++compared;
				differing += std::abs(mirroredValues.at(x, y) - bilinear(*frame, world)) > 1e-4;
			}
		EXPECT_GT(compared, 40000);
		EXPECT_EQ(differing, 0);

		grid.flipProjection(0);
		{
			const TypedImage<float>& restored = pixels(*frame);
			const TypedImage<float>& original = pixels(*projectionBefore);
			for (int y = 0; y < 160; ++y)
				for (int x = 0; x < 200; ++x)
					ASSERT_EQ(restored.at(x, y), original.at(x, y));
			const TypedImage<float>& resampledNow = pixels(resampled);
			const TypedImage<float>& resampledThen = pixels(*resampledBefore);
			for (int y = 0; y < 1024; y += 3)
				for (int x = 0; x < 1024; x += 5)
					ASSERT_EQ(resampledNow.at(x, y), resampledThen.at(x, y));
		}
		EXPECT_TRUE((resampled.matrixToWorld().isApprox(resampledPlacement, 1e-12)));
		for (size_t i = 0; i < detections.size(); ++i)
			EXPECT_LT((grid.beadCenters()->front()[i].center - detections[i].center).norm(), 1e-9);
		EXPECT_LT((*grid.latticeToBeads()[0] - lattice).norm(), 1e-9);

		// Invalid indices: a message each, nothing changes, no signal.
		LogCapture log;
		grid.flipProjection(-1);
		grid.flipProjection(1);
		EXPECT_EQ(log.count(Log::ERROR, "Invalid index -1 provided to flipProjection"), 1);
		EXPECT_EQ(log.count(Log::ERROR, "Invalid index 1 provided to flipProjection"), 1);
		EXPECT_EQ(beadsChanged, 3);
		EXPECT_EQ(latticeChanged, 2);
		for (int y = 0; y < 160; y += 5)
			for (int x = 0; x < 200; x += 5)
				ASSERT_EQ(pixel(*frame, x, y), pixel(*projectionBefore, x, y));

		// A lattice list shorter than the frames: flipping the frame without entry touches no entry.
		Access::latticeToBeads(grid).clear();
		grid.flipProjection(0);
		EXPECT_TRUE(grid.latticeToBeads().empty());
		grid.flipProjection(0);
	}

	// takeOutput hands over the existing debug sets once, only in debug mode; the crop test is inclusive at 0.4.
	// Both use only the resampled frame's placement: a stand-in of it (a flat 64² frame at 1 mm gives a
	// resampled frame centred on the origin, spacing 2.5 · 31 / 1024) takes the real frame's place, whose making
	// is tested above.
	TEST(GridCorrectionObject, TakeOutputAndCropRadius)
	{
		auto set = xraySet({floatFrame(64, 64, {1.0, 1.0}, [](int, int) { return 1.0f; })});
		LogCapture construction;
		G grid(*set);
		auto standIn = xraySet({floatFrame(1024, 1024, {2.5 * 31.0 / 1024.0, 2.5 * 31.0 / 1024.0}, [](int, int) { return 1.0f; })});
		Access::resampledProjections(grid) = std::move(standIn);
		ASSERT_NE(grid.resampledProjections(), nullptr);
		Access::beadImage(grid) = grid.resampledProjections()->clone();
		Access::inpaintingMask(grid) = grid.resampledProjections()->clone();
		EXPECT_TRUE(grid.takeOutput().empty());
		EXPECT_NE(Access::beadImage(grid), nullptr);

		grid.p_debugMode = true;
		const SharedImageSet* bead = Access::beadImage(grid).get();
		const SharedImageSet* mask = Access::inpaintingMask(grid).get();
		OwningDataList output = grid.takeOutput();
		ASSERT_EQ(output.size(), 2); // the sinograms were never made
		EXPECT_EQ(output.get(0), bead);
		EXPECT_EQ(output.get(1), mask);
		EXPECT_EQ(Access::beadImage(grid), nullptr);
		EXPECT_TRUE(grid.takeOutput().empty());

		const SharedImage& r = *grid.resampledProjections()->get(0);
		const Eigen::Matrix4d textureToWorld = r.textureToWorldMatrix();
		auto worldAt = [&](double distance) {
			const Eigen::Vector4d w = textureToWorld * Eigen::Vector4d(0.5 + distance, 0.5, 0.5, 1.0);
			return Eigen::Vector2d(w.x(), w.y());
		};
		EXPECT_TRUE(grid.isInsideCropRadius(worldAt(0.0), 0));
		EXPECT_TRUE(grid.isInsideCropRadius(worldAt(0.4 - 1e-6), 0));
		EXPECT_FALSE(grid.isInsideCropRadius(worldAt(0.4 + 1e-6), 0));
		EXPECT_FALSE(grid.isInsideCropRadius(worldAt(0.0), -1));
		EXPECT_FALSE(grid.isInsideCropRadius(worldAt(0.0), 1));
	}
}
