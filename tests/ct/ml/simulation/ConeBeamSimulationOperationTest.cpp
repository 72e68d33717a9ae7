/*
 * Projects synthetic ball volumes through the cone-beam operation and compares the frames with
 * closed-form chord lengths, and the masks, key points and direction values with matrices from
 * referenceGeometry. A typical test passes GeometrySettings to the operation through configure,
 * wraps the volume in a data item, calls process, which changes that item, and reads the result
 * with imagesOf and values. By default the projections take the place of the input under its name;
 * with p_replace off they are added beside it. Other tests check that a failed run changes nothing
 * and that one operation serves several samples.
 */
#include "SimulationItemUtils.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/ml/simulation/ConeBeamSimulationOperation.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/ml/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MlSimulationTest;

namespace ConeBeamSimulationOperationTest
{
	namespace
	{
		// Preset 1: the source turns at 700 mm about the iso-centre, the detector lies 1200 mm from it.
		constexpr double kSourceIso = 700.0;
		constexpr double kSourceDetector = 1200.0;

		/// The length of the ray from the source to a detector point ρ mm off the principal point inside a
		/// ball of radius r at the iso-centre, and the ray's distance from the ball's centre.
		struct Chord
		{
			// In mm, and 0 where the ray misses the ball.
			double length;
			double distance;
		};

		Chord centredChord(double rho, double r)
		{
			// The ray leaves the central axis at an angle whose sine is ρ / sqrt(1200² + ρ²);
			// times the 700 mm to the iso-centre, that is the perpendicular distance. For ρ = 20
			// it is about 11.67 mm, which in a ball of radius 16 leaves a chord of about 21.9 mm.
			const double d = kSourceIso * rho / std::sqrt(kSourceDetector * kSourceDetector + rho * rho);
			// The comparison also keeps the square root away from negative arguments.
			return {d < r ? 2.0 * std::sqrt(r * r - d * d) : 0.0, d};
		}

		/// Checks every pixel of every frame against the analytic chords of a centred ball: within tol of the
		/// chord where the ray passes more than margin inside the surface, 0 where it passes more than margin
		/// + 1 mm outside (the interpolated edge reaches about a voxel beyond the ball). Returns the number of pixels checked inside.
		int expectChords(const SharedImageSet& frames, double detSizeX, double detSizeY, double r, double tol, double margin = 3.0)
		{
			int inside = 0;
			for (int i = 0; i < frames.size(); ++i)
			{
				const ImageDescriptor& d = frames.get(i)->descriptor();
				const std::vector<double> v = values(frames, i);
				const double px = detSizeX / d.width;
				const double py = detSizeY / d.height;
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						// Position of the pixel's centre relative to the middle of the detector,
						// where the principal point is taken to be. With 64 pixels on 120 mm,
						// column 0 lies at (0.5 - 32) · 1.875 = -59.06 mm.
						const double u = (x + 0.5 - 0.5 * d.width) * px;
						const double w = (y + 0.5 - 0.5 * d.height) * py;
						const Chord c = centredChord(std::hypot(u, w), r);
						const double value = v[size_t(y * d.width + x)];
						// Rays near the surface are left unchecked, since voxels blur the edge:
						// for r = 16 and the default margin that is the band from 13 to 20 mm.
						if (c.distance < r - margin)
						{
							++inside;
							EXPECT_NEAR(value, c.length, tol) << "frame " << i << " pixel " << x << "," << y;
						}
						else if (c.distance > r + margin + 1.0)
						{
							EXPECT_NEAR(value, 0.0, 1e-4) << "frame " << i << " pixel " << x << "," << y;
						}
					}
			}
			// Callers compare this with a lower bound; without it a test whose pixels all fell
			// into the unchecked band would pass.
			return inside;
		}

		// The element shares the set with the caller, who can keep a pointer to the input volume
		// after process has replaced the element.
		ML::DataItem itemWith(const std::string& name, std::shared_ptr<SharedImageSet> set, bool target = false)
		{
			ML::DataItem item;
			auto element = std::make_unique<ML::ImageElement>(std::move(set));
			element->tagAsTarget(target);
			item.set(name, std::move(element));
			return item;
		}

		std::shared_ptr<ML::KeypointSet> points3d(std::vector<ML::KeypointSet::Frame> frames)
		{
			return std::make_shared<ML::KeypointSet>(std::move(frames), 3);
		}

		// Throws when the field is missing or holds no images, which fails the test instead of
		// crashing it. The reference belongs to the item's element, so read it before that element
		// is replaced.
		const SharedImageSet& imagesOf(const ML::DataItem& item, const std::string& name)
		{
			const auto* element = dynamic_cast<const ML::SISBasedElement*>(item.get(name));
			if (!element || !element->sis())
				throw std::runtime_error("no image element " + name);
			return *element->sis();
		}

		class ConeBeamSimulationOperationTest : public ::testing::Test
		{
		protected:
			void SetUp() override { PluginTest::ensurePlugin(); }

			/// Configures the operation through its properties, as a pipeline would.
			static void configure(ConeBeamSimulationOperation& op, const GeometrySettings& s)
			{
				// Goes through the property keys, so the tests also cover how the keys are read.
				// Settings without a key here keep the values they have.
				Properties p;
				p.setParam("simulation_preset", s.preset);
				p.setParam("det_size_x", s.detSizeX);
				p.setParam("det_size_y", s.detSizeY);
				p.setParam("num_frames", s.frames);
				p.setParam("width", s.width);
				p.setParam("height", s.height);
				p.setParam("det_rotation", s.detRotation);
				ASSERT_TRUE(op.configure(p));
			}
		};
	}

	TEST_F(ConeBeamSimulationOperationTest, BallProjectsToItsAnalyticChords)
	{
		GeometrySettings s;
		// At this size a pixel is 1.875 mm wide, and the shadow of the 16 mm ball, magnified by
		// 1200 / 700, fits on the detector with room around it.
		s.detSizeX = s.detSizeY = 120.0;
		s.frames = 4;
		ConeBeamSimulationOperation op;
		configure(op, s);
		// 32 voxels of 2 mm along each side and a ball of radius 16 mm. Its value exceeds the
		// background by 1, so a line integral equals the chord length in mm.
		ML::DataItem item = itemWith("ct", ballVolume(32, 2.0, 16.0));
		op.process(item);

		// The projections replace the volume under the same name, so the item does not grow.
		ASSERT_EQ(item.size(), 1u);
		const SharedImageSet& frames = imagesOf(item, "ct");
		ASSERT_EQ(frames.size(), 4);
		for (int i = 0; i < 4; ++i)
		{
			const ImageDescriptor& d = frames.get(i)->descriptor();
			EXPECT_EQ(d.pixelType, PixelType::Float);
			EXPECT_EQ(d.width, 64);
			EXPECT_EQ(d.height, 64);
			EXPECT_EQ(d.channels, 1);
		}
		EXPECT_EQ(frames.modality(), Data::AnyModality);
		EXPECT_EQ(frames.components().get<ConeBeamMetadata>(), nullptr);
		// The tolerance is 2 % of the 32 mm diameter, 0.64 mm. Rays within 13 mm of the centre hit
		// the detector up to 22.3 mm, or 11.9 pixels, from its middle: about 444 pixels per frame,
		// well above the 300 asked for.
		EXPECT_GT(expectChords(frames, 120.0, 120.0, 16.0, 0.02 * 32.0), 4 * 300);

		// The shift by the minimum makes a ball of −999 on −1000 project the same.
		ML::DataItem shifted = itemWith("ct", ballVolume(32, 2.0, 16.0, -999.0, -1000.0));
		op.process(shifted);
		const SharedImageSet& other = imagesOf(shifted, "ct");
		ASSERT_EQ(other.size(), 4);
		for (int i = 0; i < 4; ++i)
		{
			const std::vector<double> a = values(frames, i);
			const std::vector<double> b = values(other, i);
			for (size_t k = 0; k < a.size(); ++k)
				ASSERT_NEAR(a[k], b[k], 1e-3) << "frame " << i << " value " << k;
		}
	}

	TEST_F(ConeBeamSimulationOperationTest, IntensitiesInsteadOfLineIntegrals)
	{
		GeometrySettings s;
		s.detSizeX = s.detSizeY = 120.0;
		s.frames = 2;
		s.width = s.height = 32;
		ConeBeamSimulationOperation op;
		configure(op, s);
		op.p_logConvertedProjections = false;
		ML::DataItem item = itemWith("ct", ballVolume(16, 4.0, 16.0));
		op.process(item);
		const SharedImageSet& frames = imagesOf(item, "ct");
		// Starts above 1, the highest intensity expected, so the first frame is sure to replace
		// it.
		double smallest = 2.0;
		double corner = 0.0;
		for (int i = 0; i < frames.size(); ++i)
		{
			const std::vector<double> v = values(frames, i);
			smallest = std::min(smallest, *std::min_element(v.begin(), v.end()));
			// The corner ray passes some 48 mm from the centre and misses the ball, so its
			// intensity has to be 1.
			corner = std::max(corner, std::abs(v[0] - 1.0));
		}
		// The line integrals are divided by the largest one before the exponential, so the ray
		// with the longest path ends at e^-1 whatever the size of the ball.
		EXPECT_NEAR(smallest, std::exp(-1.0), 1e-6);
		EXPECT_LT(corner, 1e-6);

		// Nothing attenuates anywhere: every pixel keeps the full intensity instead of becoming NaN.
		ML::DataItem flat = itemWith("ct", ballVolume(16, 4.0, 16.0, 5.0, 5.0));
		// After the shift by the minimum this volume is 0 throughout, which makes the largest line
		// integral 0 as well: dividing by it would be 0 / 0.
		op.process(flat);
		const SharedImageSet& bright = imagesOf(flat, "ct");
		for (int i = 0; i < bright.size(); ++i)
			for (double v : values(bright, i))
				ASSERT_EQ(v, 1.0);
	}

	TEST_F(ConeBeamSimulationOperationTest, LabelMapsBecomeOneMaskChannelPerLabel)
	{
		GeometrySettings s;
		s.detSizeX = s.detSizeY = 120.0;
		s.frames = 2;
		ConeBeamSimulationOperation op;
		configure(op, s);
		Properties labels;
		labels.setParam("label_values", std::vector<int>{1, 2});
		// A second configure with just the labels has to leave the geometry alone: the checks
		// below still count on the 120 mm detector.
		ASSERT_TRUE(op.configure(labels));

		const Eigen::Vector3d small(0.0, 0.0, 20.0);
		// Held here as well as in the item, because referenceGeometry needs the input volume after
		// process has replaced the element.
		auto volume = ballVolume(32, 2.0, 16.0);
		ML::DataItem item = itemWith("ct", volume);
		// Each entry is a ball's centre, radius and label. The small ball spans z from 12 to 28 mm
		// and reaches into the big one, so some rays cross both labels, which one channel per
		// label can express.
		auto seg = std::make_unique<ML::ImageElement>(labelVolume(32, 2.0, {{Eigen::Vector3d::Zero(), 16.0, 1}, {small, 8.0, 2}}));
		seg->tagAsTarget();
		item.set("seg", std::move(seg));
		op.process(item);

		ASSERT_TRUE(item.get("seg"));
		// The tag has to survive the replacement of the element.
		EXPECT_TRUE(item.get("seg")->isTarget());
		EXPECT_FALSE(item.get("ct")->isTarget());
		const SharedImageSet& masks = imagesOf(item, "seg");
		ASSERT_EQ(masks.size(), 2);

		// Where the small ball's centre lands, from the geometry the operation is expected to use.
		const ConeBeamGeometry g = referenceGeometry(*volume, s);
		const double px = 120.0 / 64.0;
		int checkedInside[2] = {0, 0};
		for (int i = 0; i < 2; ++i)
		{
			const ImageDescriptor& d = masks.get(i)->descriptor();
			ASSERT_EQ(d.pixelType, PixelType::UByte);
			ASSERT_EQ(d.channels, 2);
			const std::vector<double> v = values(masks, i);
			// The small ball's centre lies on the rotation axis: its shadow is centred on the middle column, at a
			// row that the frame's matrix gives (the image's rows run downwards).
			const Eigen::Vector4d h = g.matrixWorldToNormalizedImage(i, 2) * small.homogeneous();
			// Dividing by w gives the perspective projection in the range -1 to 1, which maps to
			// rows 0 to 64: a normalised 0 is row 32.
			const double cy = (h.y() / h.w() + 1.0) / 2.0 * 64.0;
			const double cx = (h.x() / h.w() + 1.0) / 2.0 * 64.0;
			const double sourceDistance = kSourceIso; // the centre lies on the axis, level with the iso-centre plane's normal
			// Radius of the small shadow in pixels: 8 · 1200 / 700 / 1.875 ≈ 7.3. Below, pixels
			// within 0.6 of it must be 1 and those beyond 1.5 of it must be 0, so blur and the
			// slight distortion of the outline do not matter.
			const double shadow = 8.0 * kSourceDetector / sourceDistance / px;
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
				{
					const double u = (x + 0.5 - 32.0) * px;
					const double w = (y + 0.5 - 32.0) * px;
					const Chord big = centredChord(std::hypot(u, w), 16.0);
					// The channels of a pixel lie side by side in the order of label_values: first
					// label 1, then label 2.
					const double label1 = v[size_t((y * 64 + x) * 2)];
					const double label2 = v[size_t((y * 64 + x) * 2 + 1)];
					if (big.distance < 16.0 - 3.0)
					{
						EXPECT_EQ(label1, 1.0) << "frame " << i << " pixel " << x << "," << y;
						++checkedInside[0];
					}
					else if (big.distance > 16.0 + 3.0)
					{
						EXPECT_EQ(label1, 0.0) << "frame " << i << " pixel " << x << "," << y;
					}
					const double r2 = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
					if (r2 < 0.6 * shadow)
					{
						EXPECT_EQ(label2, 1.0) << "frame " << i << " pixel " << x << "," << y;
						++checkedInside[1];
					}
					else if (r2 > 1.5 * shadow)
					{
						EXPECT_EQ(label2, 0.0) << "frame " << i << " pixel " << x << "," << y;
					}
				}
		}
		// Both counts run over two frames. About 60 pixels per frame fall within 0.6 of the small
		// shadow's radius, so a bound of 20 is missed only if the shadow is largely off the image.
		EXPECT_GT(checkedInside[0], 300);
		EXPECT_GT(checkedInside[1], 20);
	}

	TEST_F(ConeBeamSimulationOperationTest, OutputsBesideTheInputsAndARelativeDetectorHeight)
	{
		GeometrySettings s;
		s.frames = 1;
		ConeBeamSimulationOperation op;
		configure(op, s);
		op.p_replace = false;
		// Set after configure, so these replace the detector size it wrote.
		op.p_detSizeX = 400.0;
		op.p_detSizeY = 0.5;
		// The height is now a fraction of the width: 0.5 · 400 = 200 mm.
		op.p_detSizeYIsRelative = true;

		ML::DataItem item = itemWith("ct", ballVolume(32, 2.0, 16.0));
		item.set("seg", std::make_unique<ML::ImageElement>(labelVolume(32, 2.0, {{Eigen::Vector3d::Zero(), 16.0, 1}})));
		auto moving = std::make_unique<ML::ImageElement>(ballVolume(16, 4.0, 12.0));
		moving->tagAsTarget();
		item.set("target", std::move(moving));
		// Taken before the run, as the reference for the inputs, which have to stay unchanged.
		const ML::DataItem before(item);
		op.process(item);

		// Three inputs and one projection element for each of them.
		ASSERT_EQ(item.size(), 6u);
		for (const char* name : {"ct", "seg", "target"})
		{
			SCOPED_TRACE(name);
			ML::DataItem input;
			// Each element goes into an item of its own, so its fingerprint does not depend on
			// what else the item holds.
			input.set(name, before.get(name)->clone());
			ML::DataItem now;
			now.set(name, item.get(name)->clone());
			EXPECT_EQ(fingerprint(now), fingerprint(input));
		}
		ASSERT_TRUE(item.get("ct_xray") && item.get("seg_xray") && item.get("target_xray"));
		EXPECT_TRUE(item.get("target_xray")->isTarget());
		EXPECT_EQ(imagesOf(item, "target_xray").modality(), Data::AnyModality);

		// The same run with an absolute height of 400: the pixels are twice as tall, so the shadow covers half
		// the rows and the frame's sum halves.
		ConeBeamSimulationOperation absolute;
		configure(absolute, s);
		absolute.p_detSizeX = 400.0;
		absolute.p_detSizeY = 400.0;
		ML::DataItem second = itemWith("ct", ballVolume(32, 2.0, 16.0));
		absolute.process(second);
		auto total = [](const SharedImageSet& set) {
			double sum = 0.0;
			for (double v : values(set, 0))
				sum += v;
			return sum;
		};
		// Both frames have 64 rows, 3.125 mm high at 200 mm and 6.25 mm at 400 mm. The shadow
		// keeps its size in mm and so covers twice as many rows in the first run, with about the
		// same line integrals in each.
		const double ratio = total(imagesOf(item, "ct_xray")) / total(imagesOf(second, "ct"));
		EXPECT_NEAR(ratio, 2.0, 0.05);
	}

	TEST_F(ConeBeamSimulationOperationTest, KeyPointsProjectWithTheFrameMatrices)
	{
		GeometrySettings s;
		s.frames = 3;
		s.detSizeX = s.detSizeY = 300.0;
		ConeBeamSimulationOperation op;
		configure(op, s);
		// The point in this field becomes the iso-centre of the geometry, in place of the one
		// derived from the volume.
		op.p_keypointsFieldName = "iso";
		// The item has no such element beforehand; the operation adds it.
		op.p_directionFieldName = "dir";

		auto volume = ballVolume(16, 4.0, 12.0);
		const Eigen::Vector3d centre(4.0, -2.0, 6.0);
		const Eigen::Vector3d offCentre(-10.0, 15.0, 20.0);
		ML::DataItem item = itemWith("ct", volume);
		item.set("iso", std::make_unique<ML::KeypointsElement>(points3d({{{centre}}})));
		// One frame of two channels, the first with two points and the second with one, so the
		// uneven channel sizes must come through the projection.
		item.set("points", std::make_unique<ML::KeypointsElement>(points3d({{{offCentre, centre}, {offCentre}}})));
		op.process(item);

		// Needs the same centre as the operation got, or the matrices of the two geometries would
		// differ.
		const ConeBeamGeometry g = referenceGeometry(*volume, s, &centre);
		auto* iso = dynamic_cast<ML::KeypointsElement*>(item.get("iso"));
		auto* points = dynamic_cast<ML::KeypointsElement*>(item.get("points"));
		ASSERT_TRUE(iso && points);
		// A single input frame of points turns into one frame per projection.
		ASSERT_EQ(iso->content()->numFrames(), 3);
		ASSERT_EQ(points->content()->numFrames(), 3);
		const double tol = 1e-6 * 64.0;
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			const auto& isoFrame = iso->content()->frames()[size_t(i)];
			ASSERT_EQ(isoFrame.size(), 1u);
			ASSERT_EQ(isoFrame[0].size(), 1u);
			// The iso-centre projects onto the middle of the image in each frame, which is the
			// origin of the centred coordinates. The third coordinate of a projected point is 0.
			EXPECT_NEAR(isoFrame[0][0].x(), 0.0, tol);
			EXPECT_NEAR(isoFrame[0][0].y(), 0.0, tol);
			EXPECT_EQ(isoFrame[0][0].z(), 0.0);

			// By hand: the frame's matrix to normalised image coordinates, then onto the frame image of
			// 64 × 64 pixels of 1 (its world coordinates, centred).
			const Eigen::Vector4d h = g.matrixWorldToNormalizedImage(i, 3) * offCentre.homogeneous();
			// Half the image width, 32, is the factor here because the origin is in the middle: a
			// normalised 0.5 lies 16 pixels from it. The mask test, which counts rows from the
			// edge, adds 1 first.
			const Eigen::Vector2d expected((h.x() / h.w()) * 32.0, (h.y() / h.w()) * 32.0);
			const auto& frame = points->content()->frames()[size_t(i)];
			ASSERT_EQ(frame.size(), 2u);
			ASSERT_EQ(frame[0].size(), 2u);
			ASSERT_EQ(frame[1].size(), 1u);
			EXPECT_NEAR(frame[0][0].x(), expected.x(), tol);
			EXPECT_NEAR(frame[0][0].y(), expected.y(), tol);
			EXPECT_NEAR(frame[1][0].x(), expected.x(), tol);
			EXPECT_NEAR(frame[0][1].x(), 0.0, tol);
		}

		// The direction field: one 1 × 1 image of 12 channels per frame, from the frame's model matrix.
		const auto* dir = dynamic_cast<const ML::VectorElement*>(item.get("dir"));
		ASSERT_TRUE(dir);
		ASSERT_EQ(dir->sis()->size(), 3);
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			const Eigen::Matrix3d R = g.modelMatrix(i, 3).block<3, 3>(0, 0);
			double a[3];
			double b[3];
			for (int j = 0; j < 3; ++j)
			{
				// Dividing by the column's length removes any scaling in the model matrix and
				// leaves pure directions.
				const double n = R.col(j).norm();
				a[j] = R(0, j) / n;
				b[j] = -R(1, j) / n;
			}
			// First the pairs (a, b) for columns 0, 1 and 2, then a² - b² and 2ab for columns 0, 2
			// and 1, in that order. The second kind is the same for a direction and its opposite:
			// (0.6, 0.8) and (-0.6, -0.8) both give -0.28 and 0.96.
			const double expected[12] = {a[0], b[0], a[1], b[1], a[2], b[2], a[0] * a[0] - b[0] * b[0], 2 * a[0] * b[0],
										 a[2] * a[2] - b[2] * b[2], 2 * a[2] * b[2], a[1] * a[1] - b[1] * b[1], 2 * a[1] * b[1]};
			const ImageDescriptor& d = dir->sis()->get(i)->descriptor();
			EXPECT_EQ(d.pixelType, PixelType::Float);
			EXPECT_EQ(d.width * d.height * d.slices, 1);
			ASSERT_EQ(d.channels, 12);
			const std::vector<double> v = values(*dir->sis(), i);
			for (int c = 0; c < 12; ++c)
				EXPECT_NEAR(v[size_t(c)], expected[c], 1e-6) << "channel " << c;
		}
	}

	TEST_F(ConeBeamSimulationOperationTest, FailuresLeaveTheItemAsItWas)
	{
		struct Case
		{
			// Serves as the trace label and as the exact message expected from the exception.
			const char* text;
			std::function<void(ML::DataItem&, ConeBeamSimulationOperation&)> setUp;
		};
		auto keypoints = [](std::vector<ML::KeypointSet::Frame> frames) { return std::make_unique<ML::KeypointsElement>(points3d(std::move(frames))); };
		const Eigen::Vector3d p(1.0, 2.0, 3.0);
		// Each case starts from a valid item and a new operation and spoils them in one way.
		// Several share a message, because different inputs lead to the same refusal.
		const std::vector<Case> cases = {
			{"Need at least one image element",
			 [&](ML::DataItem& item, ConeBeamSimulationOperation&) {
				 // Drops the volume too, leaving an item with key points only.
				 item = ML::DataItem();
				 item.set("points", keypoints({{{p}}}));
			 }},
			{"Keypoints element not found", [&](ML::DataItem&, ConeBeamSimulationOperation& op) { op.p_keypointsFieldName = "missing"; }},
			{"Keypoints element must have exactly one frame",
			 [&](ML::DataItem& item, ConeBeamSimulationOperation& op) {
				 item.set("iso", keypoints({{{p}}, {{p}}}));
				 op.p_keypointsFieldName = "iso";
			 }},
			{"Keypoints element must have exactly one channel",
			 [&](ML::DataItem& item, ConeBeamSimulationOperation& op) {
				 // One frame with two channels of a point each; the next case has one channel with
				 // two points.
				 item.set("iso", keypoints({{{p}, {p}}}));
				 op.p_keypointsFieldName = "iso";
			 }},
			{"Keypoints element must have exactly one keypoint",
			 [&](ML::DataItem& item, ConeBeamSimulationOperation& op) {
				 item.set("iso", keypoints({{{p, p}}}));
				 op.p_keypointsFieldName = "iso";
			 }},
			{"Need at least one non-label image element", [&](ML::DataItem& item, ConeBeamSimulationOperation&) { item.get("ct")->tagAsTarget(); }},
			{"Need at least one non-label image element",
			 [&](ML::DataItem& item, ConeBeamSimulationOperation&) {
				 auto two = ballVolume(8, 4.0, 8.0);
				 // A set of two volumes is not accepted as the image to project, although each of
				 // them alone would be.
				 two->add(two->get(0)->clone());
				 item.set("ct", std::make_unique<ML::ImageElement>(std::move(two)));
			 }},
			{"Keypoints element must have exactly one frame", [&](ML::DataItem& item, ConeBeamSimulationOperation&) { item.set("z", keypoints({{{p}}, {{p}}})); }},
			{"Failed to compute x-ray", [&](ML::DataItem&, ConeBeamSimulationOperation& op) { op.p_numFrames = 0; }},
			{"Failed to compute x-ray", [&](ML::DataItem&, ConeBeamSimulationOperation& op) { op.p_width = 0; }},
			{"Failed to compute x-ray", [&](ML::DataItem&, ConeBeamSimulationOperation& op) { op.p_height = -3; }},
			{"Need at least one label value",
			 [&](ML::DataItem& item, ConeBeamSimulationOperation& op) {
				 // The empty list matters only together with a label map, so the case adds one.
				 op.p_labelValues = std::vector<int>{};
				 item.set("seg", std::make_unique<ML::ImageElement>(labelVolume(8, 4.0, {{Eigen::Vector3d::Zero(), 8.0, 1}})));
			 }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.text);
			ConeBeamSimulationOperation op;
			// Written before setUp runs, so that a case can still overwrite the size with 0 or -3.
			op.p_width = 8;
			op.p_height = 8;
			ML::DataItem item = itemWith("ct", ballVolume(8, 4.0, 8.0));
			item.set("points2d", std::make_unique<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(std::vector<ML::KeypointSet::Frame>{{{p}}, {{p}}}, 2)));
			c.setUp(item, op);
			// Taken after setUp, so it describes the item exactly as process receives it.
			const std::string before = fingerprint(item);
			try
			{
				op.process(item);
				ADD_FAILURE() << "no failure";
			}
			catch (const ML::OperationException& e)
			{
				// An exception of another type is not caught here and fails the test.
				EXPECT_EQ(std::string(e.what()), c.text);
			}
			// For this to hold, the operation must finish whatever can fail before it replaces or
			// adds an element.
			EXPECT_EQ(fingerprint(item), before);
		}
	}

	TEST_F(ConeBeamSimulationOperationTest, ProjectorIsMadeOnceAndServesLaterSamplesOfOtherSizes)
	{
		ConeBeamSimulationOperation op;
		GeometrySettings s;
		s.detSizeX = s.detSizeY = 120.0;
		s.frames = 2;
		s.width = s.height = 32;
		configure(op, s);
		{
			// The block ends the life of the first item and its volume before the second run.
			ML::DataItem first = itemWith("ct", ballVolume(32, 2.0, 16.0));
			op.process(first);
			EXPECT_GT(expectChords(imagesOf(first, "ct"), 120.0, 120.0, 16.0, 0.02 * 32.0), 2 * 50);
		}
		// The first sample and its sets are gone; the projector must not reach back to them.
		s.frames = 3;
		s.width = 48;
		s.height = 40;
		// The same operation is configured again, with another frame count and image size, and
		// then gets a volume of 24 instead of 32 voxels.
		configure(op, s);
		ML::DataItem second = itemWith("ct", ballVolume(24, 2.0, 14.0));
		op.process(second);
		// Still one after two runs: a projector tied to the size of the first sample would have to
		// be made again, or would give wrong frames below.
		EXPECT_EQ(op.projectorsMade(), 1);
		const SharedImageSet& frames = imagesOf(second, "ct");
		ASSERT_EQ(frames.size(), 3);
		EXPECT_EQ(frames.get(0)->descriptor().width, 48);
		EXPECT_EQ(frames.get(0)->descriptor().height, 40);
		// Rays within two voxels (4 mm) of the surface left out: the exact line integral of this coarse ball's
		// interpolated voxels misses the analytic chord by 0.57 mm 3 mm inside it.
		EXPECT_GT(expectChords(frames, 120.0, 120.0, 14.0, 0.02 * 28.0, 4.0), 3 * 100);
	}

	TEST_F(ConeBeamSimulationOperationTest, ElementsOutsideTheActiveFieldsAndTwoDimensionalOnesStay)
	{
		GeometrySettings s;
		s.width = s.height = 16;
		ConeBeamSimulationOperation op;
		configure(op, s);
		// Restricts the run to this field, so the label map "seg" stays a volume too, although it
		// would otherwise be projected.
		op.setActiveFields(std::unordered_set<std::string>{"vol"});
		ML::DataItem item = itemWith("vol", ballVolume(8, 4.0, 12.0));
		// "a" comes first in the item's order but is not active; "flat" is a 2-D image.
		item.set("a", std::make_unique<ML::ImageElement>(ballVolume(8, 4.0, 8.0)));
		item.set("seg", std::make_unique<ML::ImageElement>(labelVolume(8, 4.0, {{Eigen::Vector3d::Zero(), 8.0, 1}})));
		auto flat = std::make_shared<SharedImageSet>(std::unique_ptr<MemImage>(TypedImage<float>::create(5, 5, 1, 1)));
		item.set("flat", std::make_unique<ML::ImageElement>(flat));
		// Clones made before the run, as the reference for the three elements that must not
		// change.
		ML::DataItem untouched;
		for (const char* name : {"a", "seg", "flat"})
			untouched.set(name, item.get(name)->clone());
		op.process(item);

		ASSERT_EQ(item.size(), 4u);
		// A single slice and the configured width show that the volume was in fact projected.
		EXPECT_EQ(imagesOf(item, "vol").get(0)->descriptor().slices, 1);
		EXPECT_EQ(imagesOf(item, "vol").get(0)->descriptor().width, 16);
		ML::DataItem now;
		for (const char* name : {"a", "seg", "flat"})
			now.set(name, item.get(name)->clone());
		EXPECT_EQ(fingerprint(now), fingerprint(untouched));
	}

	TEST_F(ConeBeamSimulationOperationTest, DeprecatedDetectorKeysAreReadWithAWarning)
	{
		ConeBeamSimulationOperation op;
		Properties p;
		p.setParam("detSizeX", 321.0);
		p.setParam("detSizeY", 123.0);
		// Given together with its old spelling and a different value, so the result shows which
		// key wins.
		p.setParam("det_size_y", 999.0);
		// Has to exist before configure runs, since that is where the warnings are logged.
		LogRecorder rec(0);
		ASSERT_TRUE(op.configure(p));
		EXPECT_EQ(op.p_detSizeX.value(), 321.0);
		// The old key wins over the new one when both are there.
		EXPECT_EQ(op.p_detSizeY.value(), 123.0);
		EXPECT_TRUE(rec.contains(3, "ML.ConeBeamSimulationOperation", "Using deprecated parameter 'detSizeX'. Please use: 'det_size_x' instead."));
		EXPECT_TRUE(rec.contains(3, "ML.ConeBeamSimulationOperation", "'detSizeY'"));
		// The settings are written under the new detector keys even though they were read from the
		// old ones; detSizeY_is_relative is the one key here that keeps the old spelling.
		const Properties written = op.configuration();
		for (const char* key : {"label_values", "det_size_y", "det_size_x", "detSizeY_is_relative", "offset_trans", "offset_rot",
								"det_rotation", "simulation_preset", "num_frames", "width", "height", "replace",
								"log_converted_projections", "direction_field_name", "keypoints_field_name"})
			EXPECT_TRUE(written.contains(key)) << key;
	}
}
