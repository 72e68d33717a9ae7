#include "ct/io/ConvertToConeBeamData.h"

#include "ct/Legacy/EOSStandardGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ScratchFolderTest.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/MemImage.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConvertToConeBeamDataTest
{
	namespace
	{
		const std::string kConvertToConeBeamDataTestCategory = "CT.ConvertToConeBeamData";

		/// A w × h frame of the pixel type holding 20 + (x + 3y) mod 200, so that the range step sees a range.
		std::unique_ptr<MemImage> frame(int w, int h, PixelType type = PixelType::UByte, double spacing = 0.5)
		{
			ImageDescriptor d(type, w, h);
			d.setSpacing(spacing, spacing, 1.0, true);
			std::unique_ptr<MemImage> image = MemImage::create(d);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const int v = 20 + (x + 3 * y) % 200;
					if (type == PixelType::UByte)
						static_cast<uint8_t*>(image->data())[x + w * y] = uint8_t(v);
					else if (type == PixelType::UShort)
						static_cast<uint16_t*>(image->data())[x + w * y] = uint16_t(v);
					else
						static_cast<float*>(image->data())[x + w * y] = float(v);
				}
			return image;
		}

		std::unique_ptr<SharedImageSet> shots(int count, int w, int h, PixelType type = PixelType::UByte)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < count; ++i)
				set->add(frame(w, h, type));
			return set;
		}

		/// Runs the conversion; the converted set, or null when it handed out none.
		std::unique_ptr<SharedImageSet> convert(ConvertToConeBeamData& c, int expectedStatus = Algorithm::Success)
		{
			c.compute();
			EXPECT_EQ(c.status(), expectedStatus);
			return c.takeOutput().extractFirstImage();
		}

		/// The "ReconLoader" block that the conversion reports after a run (empty when there is none).
		Properties reportedPreProcessing(const ConvertToConeBeamData& c)
		{
			Properties reported;
			c.configuration(&reported);
			const Properties* recon = reported.subProperties("ReconLoader");
			EXPECT_NE(recon, nullptr);
			return recon ? *recon : Properties();
		}

		/// A known pinhole camera of a 640 × 480 detector.
		struct Camera
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			/// The world point seen at pixel (u, v) at the given depth.
			Eigen::Vector3d point(double u, double v, double depth) const
			{
				return R.transpose() * (depth * K.inverse() * Eigen::Vector3d(u, v, 1.0) - t);
			}
			Eigen::Vector3d source() const { return -R.transpose() * t; }
		};

		Camera camera(double turn)
		{
			Camera c;
			c.K << 1200, 0, 329.5, 0, 1180, 234.5, 0, 0, 1;
			c.R = Pose::eulerToMat(Eigen::Vector3d(10.0 + turn, -20.0, 30.0 + 2 * turn));
			c.t = Eigen::Vector3d(5.0, -8.0, 900.0);
			return c;
		}

		/// The 15 numbers of a shot: corners top-right, top-left, bottom-right, bottom-left, then the source.
		std::string geometryNumbers(const Camera& c, int w, int h)
		{
			const double depth = 1000.0;
			std::ostringstream out;
			out.precision(17);
			for (const Eigen::Vector3d& p : {c.point(w - 0.5, -0.5, depth), c.point(-0.5, -0.5, depth), c.point(w - 0.5, h - 0.5, depth),
											 c.point(-0.5, h - 0.5, depth), c.source()})
				out << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
			return out.str();
		}

		/// (x, y, z) ↦ (x, −z, y), the turn between the property's points and the stored world.
		Eigen::Matrix4d quarterTurnAboutX()
		{
			Eigen::Matrix4d X;
			X << 1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1;
			return X;
		}

		class ConvertToConeBeamDataFiles : public ScratchFolderTest
		{
		protected:
			/// A tracker file whose detector sits at the origin, its source at (3, −2, 600).
			std::string writeTracker(const std::string& name)
			{
				const std::string identity = "1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1";
				return write(name, "[General]\nCArmTrackerToCamTrafo=" + identity + "\nCArmTrackerToImageTrafo=" + identity +
									   "\nFocalPoint=3, -2, 600\nSensorPixelSize=0.5\n");
			}

			std::unique_ptr<SharedImageSet> namedShot(const std::string& filename, int w = 40, int h = 30)
			{
				auto set = shots(1, w, h);
				set->properties().setParam("filename", filename);
				return set;
			}
		};
	}

	// The wider image comes first; the rows are those of the first input's image whatever the order.
	TEST(ConvertToConeBeamData, BiplanarPairPutsTheWiderImageFirst)
	{
		auto narrow = std::make_unique<SharedImageSet>(frame(512, 3, PixelType::UShort, 0.25));
		auto wide = std::make_unique<SharedImageSet>(frame(1024, 5, PixelType::UShort, 0.5));
		ConvertToConeBeamData c({narrow.get(), wide.get()});
		c.p_loadAsEOS = true;
		auto out = convert(c);
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 2);
		EXPECT_EQ(out->get(0)->descriptor().width, 1024);
		EXPECT_EQ(out->get(1)->descriptor().width, 512);
		EXPECT_NE(out->getShared(0), wide->getShared(0)); // copies, not shared
		EXPECT_EQ(out->matrix(0), Eigen::Matrix4d::Identity());
		const ConeBeamMetadata& m = ConeBeamMetadata::get(*out);
		const ConeBeamGeometry expected = SpecificProjectionGeometries::EOS::standardGeometry(3, 0.5);
		EXPECT_EQ(m.geometry().m_pars, expected.m_pars);
		EXPECT_EQ(m.p_i0.value(), 0.0);
		EXPECT_TRUE(CT::Utils::isConeBeamData(*out));

		auto three = shots(3, 8, 4);
		for (std::vector<SharedImageSet*> inputs : {std::vector<SharedImageSet*>{three.get()}, {narrow.get(), three.get()}})
		{
			ConvertToConeBeamData wrong(inputs);
			wrong.p_loadAsEOS = true;
			LogRecorder rec(0);
			EXPECT_FALSE(convert(wrong, Algorithm::Error));
			EXPECT_TRUE(rec.contains(Log::ERROR, kConvertToConeBeamDataTestCategory, "You must load exactly two EOS images"));
		}
	}

	// Each frame's 15 numbers come from a known camera of a 640 × 480 detector; the frames lose 16 pixels at
	// each side, once, and the stored matrices see every world point where the known camera saw it, 16 pixels
	// up and to the left. The frames are not square, so width and height shrink by different factors.
	TEST(ConvertToConeBeamData, GeometryPropertyDescribesTheCroppedFrames)
	{
		const int W = 640, H = 480;
		auto input = shots(2, W, H);
		const std::vector<Camera> cameras = {camera(0.0), camera(25.0)};
		input->properties().setParam("geometry", geometryNumbers(cameras[0], W, H) + geometryNumbers(cameras[1], W, H));
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(W, H, 1), 1);
		input->setMask(mask, 0);

		ConvertToConeBeamData c(*input);
		// The log conversion would set "i0" to 0 (log values have none); without it the tabled value stays.
		Properties settings;
		settings.addSubProperties("ReconLoader")->setParam("performLogConversion", false);
		c.configure(&settings);
		LogRecorder rec(0);
		auto out = convert(c);
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 2);
		const ConeBeamMetadata& m = ConeBeamMetadata::get(*out);
		const ConeBeamGeometry& G = m.geometry();
		ASSERT_EQ(G.m_projMatrices.size(), 2u);
		ASSERT_EQ(G.m_modelViewMatrices.size(), 2u);
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(out->get(i)->descriptor().width, W - 32);
			EXPECT_EQ(out->get(i)->descriptor().height, H - 32);
			EXPECT_EQ(out->get(i)->descriptor().pixelType, PixelType::UShort);
			const Eigen::Matrix<double, 3, 4> P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
				G.m_projMatrices[size_t(i)] * G.m_modelViewMatrices[size_t(i)], W - 32, H - 32);
			for (const Eigen::Vector3d& pixelAndDepth : {Eigen::Vector3d(20, 30, 700), Eigen::Vector3d(600, 40, 1200),
														 Eigen::Vector3d(320, 240, 950), Eigen::Vector3d(33, 450, 1400)})
			{
				const Eigen::Vector3d p = cameras[size_t(i)].point(pixelAndDepth.x(), pixelAndDepth.y(), pixelAndDepth.z());
				const Eigen::Vector4d world = quarterTurnAboutX().inverse() * p.homogeneous();
				const Eigen::Vector2d seen = (P * world).hnormalized();
				EXPECT_NEAR(seen.x(), pixelAndDepth.x() - 16.0, 0.01) << "frame " << i;
				EXPECT_NEAR(seen.y(), pixelAndDepth.y() - 16.0, 0.01) << "frame " << i;
			}
		}
		EXPECT_EQ(m.p_i0.value(), 0.0153353);
		EXPECT_EQ(m.p_globalScaling.value(), 5.0);
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::SourceDetDistance], 1110.0);
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::SourcePatDistance], 725.95);
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::AngleStart], 0.0);
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::AngleRange], 130.1549);
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::ReconSize], 200.0);
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::DetSizeX], (W - 32) * 0.5);

		// The mask made for the whole frame does not fit the cropped one.
		EXPECT_EQ(out->mask(0), nullptr);
		EXPECT_TRUE(rec.contains(Log::WARNING, kConvertToConeBeamDataTestCategory, "does not fit the cropped frame"));

		// The pre-processing ran in place with no crop of its own, and says so afterwards.
		const Properties recon = reportedPreProcessing(c);
		bool inPlace = false;
		EXPECT_TRUE(recon.param("inPlace", inPlace) && inPlace);
		EXPECT_EQ(recon.paramAttributes("inPlace"), Properties::Attributes({{"read-only", "true"}}));
		Eigen::Vector4i cropping;
		EXPECT_FALSE(recon.param("loadCropping", cropping));
	}

	// The matrices are fitted to the frames the conversion crops; a crop, turn or halving asked of the
	// pre-processing in the stored block would change the frames after that, so it is dropped and named.
	TEST(ConvertToConeBeamData, StoredPreProcessingKeepsTheFramesTheMatricesWereFittedTo)
	{
		const int W = 96, H = 64;
		struct Case
		{
			const char* name;
			std::vector<std::string> set; ///< options turned on besides "loadCropping"
			Eigen::Vector4i cropping;
			std::vector<std::string> named;
		};
		const Case cases[] = {
			{"crop", {}, Eigen::Vector4i(4, 6, 2, 8), {"\"loadCropping\""}},
			{"crop, turn and halving", {"loadRotateLeft", "loadDownsample"}, Eigen::Vector4i(1, 1, 1, 1),
			 {"\"loadCropping\"", "\"loadRotateLeft\"", "\"loadDownsample\""}},
			{"nothing set", {}, Eigen::Vector4i::Zero(), {}},
		};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(k.name);
			auto input = shots(2, W, H);
			input->properties().setParam("geometry", geometryNumbers(camera(0.0), W, H) + geometryNumbers(camera(9.0), W, H));
			Properties settings;
			Properties* block = settings.addSubProperties("ReconLoader");
			block->setParam("performLogConversion", false);
			block->setParam("loadCropping", k.cropping);
			for (const std::string& key : k.set)
				block->setParam(key, true);
			ConvertToConeBeamData c(*input);
			c.configure(&settings);
			LogRecorder rec(0);
			auto out = convert(c);
			ASSERT_TRUE(out);
			ASSERT_EQ(out->size(), 2);
			ASSERT_EQ(ConeBeamMetadata::get(*out).geometry().m_projMatrices.size(), 2u);
			for (int i = 0; i < 2; ++i)
			{
				EXPECT_EQ(out->get(i)->descriptor().width, W - 32) << "frame " << i;
				EXPECT_EQ(out->get(i)->descriptor().height, H - 32) << "frame " << i;
			}
			bool warned = false;
			for (const Log::Record& r : rec.records())
			{
				if (r.level != Log::WARNING || r.category != kConvertToConeBeamDataTestCategory || r.text.find("pre-processing options") == std::string::npos)
					continue;
				warned = true;
				for (const std::string& name : k.named)
					EXPECT_NE(r.text.find(name), std::string::npos) << r.text;
				EXPECT_EQ(r.text.find("loadFlip"), std::string::npos) << r.text;
			}
			EXPECT_EQ(warned, !k.named.empty());
			const Properties recon = reportedPreProcessing(c);
			Eigen::Vector4i cropping;
			EXPECT_FALSE(recon.param("loadCropping", cropping));
			for (const std::string& key : k.set)
			{
				bool on = true;
				EXPECT_TRUE(recon.param(key, on) && !on) << key;
			}
		}
	}

	TEST(ConvertToConeBeamData, GeometryTextThatDoesNotDescribeEveryImageIsRefused)
	{
		const Camera cam = camera(0.0);
		const std::string one = geometryNumbers(cam, 64, 48);
		const std::vector<std::pair<std::string, std::string>> cases = {
			{"one shot for two images", one},
			{"a number too many", one + one + "7"},
			{"a word", one + one.substr(0, one.size() - 4) + " abc"},
			{"not finite", one + one + " nan"},
			{"collinear corners", "0 0 0  1 0 0  2 0 0  3 0 0  0 0 100\n" + one},
		};
		for (const auto& [name, text] : cases)
		{
			SCOPED_TRACE(name);
			auto input = shots(2, 64, 48);
			input->properties().setParam("geometry", text);
			ConvertToConeBeamData c(*input);
			LogRecorder rec(0);
			EXPECT_FALSE(convert(c, Algorithm::Error));
			EXPECT_TRUE(rec.contains(Log::ERROR, kConvertToConeBeamDataTestCategory, "The \"geometry\" property cannot be used"));
		}
		// Frames too small for the crop.
		auto tiny = shots(1, 30, 48);
		tiny->properties().setParam("geometry", geometryNumbers(cam, 30, 48));
		ConvertToConeBeamData c(*tiny);
		EXPECT_FALSE(convert(c, Algorithm::Error));
	}

	// Frames of all inputs in order; 8-bit frames become 16-bit unless "original" is set; keys of the metadata
	// given to configure reach the converted set; a mask that fits is carried over.
	TEST(ConvertToConeBeamData, GeneralModeCopiesEveryFrameAndAppliesTheConfiguration)
	{
		auto a = shots(2, 24, 16);
		auto b = shots(1, 24, 16, PixelType::Float);
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(24, 16, 1), 1);
		b->setMask(mask, 0);
		for (bool original : {false, true})
		{
			SCOPED_TRACE(original ? "original" : "widened");
			ConvertToConeBeamData c({a.get(), b.get()});
			Properties settings;
			settings.setParam("original", original);
			settings.setParam("globalScaling", 2.5);
			settings.addSubProperties("ReconLoader")->setParam("performLogConversion", false);
			c.configure(&settings);
			auto out = convert(c);
			ASSERT_TRUE(out);
			ASSERT_EQ(out->size(), 3);
			EXPECT_EQ(out->get(0)->descriptor().pixelType, original ? PixelType::UByte : PixelType::UShort);
			EXPECT_EQ(out->get(2)->descriptor().pixelType, PixelType::Float);
			EXPECT_EQ(out->mask(2), mask);
			EXPECT_EQ(ConeBeamMetadata::get(*out).p_globalScaling.value(), 2.5);
			EXPECT_EQ(ConeBeamMetadata::get(*out).geometry().m_pars[ConeBeamGeometry::DetSizeX], 12.0);
			EXPECT_TRUE(ConeBeamMetadata::get(*out).usingLegacyGeometry());
			// The input frames are untouched.
			EXPECT_EQ(a->get(0)->descriptor().pixelType, PixelType::UByte);
		}
	}

	TEST(ConvertToConeBeamData, CompatibilityAndMissingInputs)
	{
		auto plain = shots(2, 8, 4);
		auto coneBeam = TestSets::makeProjections(2);
		auto other = TestSets::makeProjections(2);
		EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList({plain.get()})));
		EXPECT_FALSE(ConvertToConeBeamData::createCompatible(DataList({coneBeam.get()})));
		EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList({coneBeam.get(), other.get()})));
		EXPECT_FALSE(ConvertToConeBeamData::createCompatible(DataList()));
		coneBeam->properties().setParam("original", true);
		EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList({coneBeam.get()})));

		ConvertToConeBeamData none(std::vector<SharedImageSet*>{});
		LogRecorder rec(0);
		EXPECT_FALSE(convert(none, Algorithm::Error));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConvertToConeBeamDataTestCategory, "There is no image set to convert."));
	}

	// A volume or a CT image (a reconstruction: values 0 to 1 and small negatives) holds no X-ray frames;
	// converted, its slices would be taken for detector intensities and log-converted into noise. It is not
	// offered (the compatibility test the window and the command line use), and a direct run refuses it with
	// status 2, naming why, and hands out nothing.
	TEST(ConvertToConeBeamData, AVolumeOrACTImageIsNotConverted)
	{
		auto plain = shots(2, 16, 16);
		auto reconstruction = [](int slices, Data::Modality modality) {
			std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::Float, 16, 16, slices));
			auto* values = static_cast<float*>(image->data());
			for (size_t i = 0; i < image->size(); ++i)
				values[i] = float(int(i % 37) - 3) / 33.0f;
			auto set = std::make_unique<SharedImageSet>(std::move(image));
			set->setModality(modality);
			return set;
		};
		struct Case
		{
			const char* name;
			std::unique_ptr<SharedImageSet> set;
			const char* reason;
		};
		Case cases[] = {
			{"a volume", reconstruction(8, Data::AnyModality), "it holds a volume (16 x 16 x 8 voxels), not X-ray frames"},
			{"a CT volume", reconstruction(8, Data::CT), "it holds a volume (16 x 16 x 8 voxels), not X-ray frames"},
			{"a CT slice", reconstruction(1, Data::CT), "it is marked as a CT image (a reconstruction), not as X-ray frames"},
			{"a label map", reconstruction(1, Data::LabelMap), "it is a label map, not X-ray frames"},
		};
		for (Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			EXPECT_FALSE(ConvertToConeBeamData::createCompatible(DataList({c.set.get()})));
			EXPECT_FALSE(ConvertToConeBeamData::createCompatible(DataList({plain.get(), c.set.get()})));
			EXPECT_EQ(ConvertToConeBeamData::notFramesReason(*c.set), c.reason);
			ConvertToConeBeamData direct({plain.get(), c.set.get()});
			LogRecorder log;
			EXPECT_FALSE(convert(direct, Algorithm::InvalidInput));
			EXPECT_TRUE(log.contains(Log::ERROR, kConvertToConeBeamDataTestCategory,
				std::string("Input 1 cannot be converted to cone-beam projections: ") + c.reason));
			EXPECT_FALSE(log.contains("Max logaritmic value"));
		}
		// Frames of X-ray or of no particular modality are converted.
		auto xray = shots(2, 16, 16);
		xray->setModality(Data::XRay);
		EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList({xray.get()})));
		EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList({plain.get(), xray.get()})));
		EXPECT_EQ(ConvertToConeBeamData::notFramesReason(*plain), "");
	}

	// Frames marked as line integrals are named in whichever input they come, before the log conversion takes
	// their logarithm again.
	TEST(ConvertToConeBeamData, LineIntegralsOfAnyInputAreNamedBeforeTheirLogarithmIsTaken)
	{
		auto plain = shots(2, 16, 16);
		auto marked = TestSets::makeProjections(2);
		ASSERT_EQ(ConeBeamMetadata::get(*marked).i0(), 0.0);
		ConvertToConeBeamData c({plain.get(), marked.get()});
		LogRecorder log;
		EXPECT_TRUE(convert(c));
		EXPECT_TRUE(log.contains(Log::WARNING, kConvertToConeBeamDataTestCategory, "The frames of input 1 are marked as line integrals already"));
	}

	// A calibration file of the "ReconLoader" block that the pre-processing cannot take fails the conversion
	// rather than leaving the frames uncorrected.
	TEST(ConvertToConeBeamData, ACalibrationFileThePreProcessingCannotUseFailsTheConversion)
	{
		auto plain = shots(2, 16, 16);
		ConvertToConeBeamData c(*plain);
		Properties settings;
		settings.addSubProperties("ReconLoader")->setParam("flatFieldPath", std::string("/dev/zero"));
		c.configure(&settings);
		LogRecorder log;
		EXPECT_FALSE(convert(c, Algorithm::Error));
		EXPECT_TRUE(log.contains(Log::ERROR, kConvertToConeBeamDataTestCategory, "\"flatFieldPath\" names a file the pre-processing cannot use"));
	}

	TEST(ConvertToConeBeamData, CompanionPathComesFromTheFileName)
	{
		const std::vector<std::pair<std::string, std::string>> cases = {
			{"scan_001.png", "scan_data_001.dat"},
			{"/images/left_view_7.tif", "/images/left_view_data_7.dat"},
			{"C:/data/run_7/shot.png", ""},          // the "_" of a folder does not count
			{"/data/v1.2/scan_3", "/data/v1.2/scan_data_3.dat"}, // nor the "." of a folder
			{"C:\\run_2\\shot_4.png", "C:\\run_2\\shot_data_4.dat"},
			{"noseparator.png", ""},
		};
		for (const auto& [name, expected] : cases)
			EXPECT_EQ(ConvertToConeBeamData::companionPath(name), expected) << name;
	}

	// scan_001.png finds scan_data_001.dat, read as an INI tracker file: the frame's camera centre is the
	// tracker's focal point.
	TEST_F(ConvertToConeBeamDataFiles, CompanionFileGivesTheFrameItsCamera)
	{
		writeTracker("scan_data_001.dat");
		auto input = namedShot(path("scan_001.png"));
		ConvertToConeBeamData c(*input);
		LogRecorder rec(0);
		auto out = convert(c);
		ASSERT_TRUE(out);
		const ConeBeamGeometry& G = ConeBeamMetadata::get(*out).geometry();
		ASSERT_EQ(G.m_modelViewMatrices.size(), 1u);
		const Eigen::Vector3d centre = (G.m_modelViewMatrices[0].inverse() * Eigen::Vector4d(0, 0, 0, 1)).hnormalized();
		EXPECT_LE((centre - Eigen::Vector3d(3, -2, 600)).norm(), 1e-6) << centre.transpose();
		EXPECT_EQ(G.m_pars[ConeBeamGeometry::DetSizeX], 20.0);
		EXPECT_TRUE(rec.contains(Log::DEBUG, kConvertToConeBeamDataTestCategory, "Stryker Nav data detected."));
		// Without a "ReconLoader" block the pre-processing ran with its defaults for the 16-bit frames.
		const Properties recon = reportedPreProcessing(c);
		bool logConversion = false;
		int bitDepth = 0;
		EXPECT_TRUE(recon.param("performLogConversion", logConversion) && logConversion);
		EXPECT_TRUE(recon.param("bitDepth", bitDepth));
		EXPECT_EQ(bitDepth, 16);
		EXPECT_EQ(ConeBeamMetadata::get(*out).p_i0.value(), 0.0);

		// Switched off, nothing is looked for.
		ConvertToConeBeamData off(*input);
		off.p_loadDatFiles = false;
		rec.clear();
		auto plain = convert(off);
		ASSERT_TRUE(plain);
		EXPECT_TRUE(ConeBeamMetadata::get(*plain).geometry().m_modelViewMatrices.empty());
		EXPECT_FALSE(rec.contains("Stryker Nav data detected."));
	}

	TEST_F(ConvertToConeBeamDataFiles, CompanionFilesForSomeInputsOnlyAreRefused)
	{
		std::filesystem::create_directories(m_dir / "run_data_7");
		writeTracker("run_data_7/shot.dat"); // what a search across the folder part would find
		writeTracker("scan_data_001.dat");
		auto folderTrap = namedShot(path("run_7/shot.png"));
		auto withFile = namedShot(path("scan_001.png"));
		{
			ConvertToConeBeamData c(*folderTrap);
			auto out = convert(c);
			ASSERT_TRUE(out);
			EXPECT_TRUE(ConeBeamMetadata::get(*out).geometry().m_modelViewMatrices.empty());
		}
		ConvertToConeBeamData mixed({withFile.get(), folderTrap.get()});
		LogRecorder rec(0);
		EXPECT_FALSE(convert(mixed, Algorithm::Error));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConvertToConeBeamDataTestCategory, "Only 1 of 2 inputs have a navigation file"));

		// A companion that cannot be read is a warning; with another input that did load, the conversion stops.
		write("broken_data_002.dat", "CArmTrackerToCamTrafo=1, x\n");
		auto broken = namedShot(path("broken_002.png"));
		{
			ConvertToConeBeamData single(*broken);
			rec.clear();
			auto out = convert(single);
			ASSERT_TRUE(out);
			EXPECT_TRUE(ConeBeamMetadata::get(*out).geometry().m_modelViewMatrices.empty());
			EXPECT_TRUE(rec.contains(Log::WARNING, kConvertToConeBeamDataTestCategory, "could not be read as an INI tracker file"));
		}
		ConvertToConeBeamData both({withFile.get(), broken.get()});
		EXPECT_FALSE(convert(both, Algorithm::Error));
	}
}
