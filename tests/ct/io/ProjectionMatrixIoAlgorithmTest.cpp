/*
 * Runs ProjectionMatrixIoAlgorithm in save and load mode on legacy geometries, cone-beam image
 * sets and per-frame geometry lists, and checks the files, the target, the status and the log.
 * circularRun builds cameras from plain formulas, legacyRun stores them through the host's
 * conversion, and readFile parses saved files without the host's readers, so results are measured
 * against the cameras themselves. A test sets parameters with frames() and io(), calls compute()
 * and then reads status(). Projection matrices are fixed only up to a factor, which is why
 * expectProportional removes scale and sign.
 */
#include "ct/io/ProjectionMatrixIoAlgorithm.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/MatrixText.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ScratchFolderTest.h"

#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ProjectionMatrixIoAlgorithmTest
{
	namespace fs = std::filesystem;
	using Alg = ProjectionMatrixIoAlgorithm;
	using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

	namespace
	{
		// exactRecord and the failure table accept records of this category only.
		const std::string kProjectionMatrixIoAlgorithmTestCategory = "CT.ProjectionMatrixIoAlgorithm";

		/// A pinhole camera written out by the test: source on a circle about the world's z axis, looking at
		/// the origin, image rows running along −z.
		struct Camera
		{
			// A world point X lands at K · (R · X + t). So t is the world origin seen from the
			// camera, not the position of the source.
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			Matrix3x4d P() const
			{
				Matrix3x4d Rt;
				Rt << R, t;
				return K * Rt;
			}
		};

		// 36 frames at steps of 10 degrees make a full turn with no view repeated: the last one
		// stands at 350 degrees.
		constexpr int kProjectionMatrixIoAlgorithmTestW = 256, kProjectionMatrixIoAlgorithmTestH = 192, kProjectionMatrixIoAlgorithmTestFrames = 36;
		constexpr double kSpacing = 0.5;

		std::vector<Camera> circularRun(int frames = kProjectionMatrixIoAlgorithmTestFrames, int w = kProjectionMatrixIoAlgorithmTestW, int h = kProjectionMatrixIoAlgorithmTestH)
		{
			std::vector<Camera> cams;
			for (int i = 0; i < frames; ++i)
			{
				const double a = -i * 10.0 * std::numbers::pi / 180.0; // the legacy geometry's positive direction
				Camera c;
				// A focal length of 1000 at spacing 0.5 is 2000 pixels. The principal point is
				// moved off the centre by different amounts in x and y, to (133.75, 92) for 256 ×
				// 192, so swapped axes or a wrong sign cannot go unnoticed.
				c.K << 1000.0 / kSpacing, 0, (w - 1) / 2.0 + 6.25, 0, 1000.0 / kSpacing, (h - 1) / 2.0 - 3.5, 0, 0, 1;
				// z points from the source to the origin and y along world −z, so the two are
				// perpendicular unit vectors at every angle.
				const Eigen::Vector3d z(-std::cos(a), -std::sin(a), 0), y(0, 0, -1);
				// The rows of R are the camera axes in world coordinates. Taking x as y × z makes
				// them right-handed, so det(R) = +1; the reflection test depends on unmirrored
				// cameras.
				c.R.row(0) = y.cross(z);
				c.R.row(1) = y;
				c.R.row(2) = z;
				// t = −R · source. For frame 0 the source is (500, 0, 0) and t is (0, 0, 500): the
				// origin lies 500 in front of the camera.
				c.t = -c.R * (500.0 * Eigen::Vector3d(std::cos(a), std::sin(a), 0));
				cams.push_back(c);
			}
			return cams;
		}

		/// The run stored in a legacy geometry through the host's conversion.
		ConeBeamGeometry legacyRun(const std::vector<Camera>& cams, int w = kProjectionMatrixIoAlgorithmTestW, int h = kProjectionMatrixIoAlgorithmTestH)
		{
			ConeBeamGeometry g;
			for (const Camera& c : cams)
			{
				Eigen::Matrix4d projection, modelView;
				ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, w, h, 100, 2000, projection,
																				  modelView, false);
				// Both lists grow together, so one index names the same frame in each.
				g.m_projMatrices.push_back(projection);
				g.m_modelViewMatrices.push_back(modelView);
			}
			return g;
		}

		// Turns pixel coordinates into image coordinates with the origin at the detector centre.
		// For w = 256 and s = 0.5, pixel 127.5 goes to 0 and pixel 0 to (0.5 − 128) · 0.5 =
		// −63.75.
		Eigen::Matrix3d pixelToImage(int w, int h, double s)
		{
			Eigen::Matrix3d B;
			B << s, 0, (0.5 - w / 2.0) * s, 0, s, (0.5 - h / 2.0) * s, 0, 0, 1;
			return B;
		}

		/// Scale and sign removed: unit Frobenius norm, largest-magnitude entry positive.
		Eigen::MatrixXd normalised(const Eigen::MatrixXd& m)
		{
			Eigen::Index r, c;
			// The entry of largest magnitude decides the sign, because it is far from zero and
			// rounding cannot flip it. M and −2 · M both come out the same. The matrix must not be
			// all zero, since its norm is the divisor.
			m.cwiseAbs().maxCoeff(&r, &c);
			return m / (m.norm() * (m(r, c) < 0 ? -1.0 : 1.0));
		}

		// P and any nonzero multiple of it send a point to the same pixel, so the matrices are
		// compared after normalising both.
		void expectProportional(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double tolerance = 1e-9)
		{
			EXPECT_TRUE(normalised(a).isApprox(normalised(b), tolerance)) << a << "\n\n" << b;
		}

		// Reads one matrix per line, row by row: number k goes to (k / 4, k % 4), so k = 5 lands
		// at (1, 1). A file that cannot be opened gives an empty list, which the callers' size
		// checks catch.
		std::vector<Eigen::MatrixXd> readFile(const fs::path& path, int rows)
		{
			std::vector<Eigen::MatrixXd> result;
			std::ifstream in(path);
			std::string line;
			while (std::getline(in, line))
			{
				std::istringstream l(line);
				Eigen::MatrixXd m(rows, 4);
				for (int k = 0; k < rows * 4; ++k)
					l >> m(k / 4, k % 4);
				// The stream turns false when a line has too few numbers or text that is no
				// number.
				EXPECT_TRUE(l) << line;
				result.push_back(m);
			}
			return result;
		}

		// Divides by the third homogeneous coordinate, so the factor of P cancels. The point must
		// not lie in the plane through the source parallel to the detector.
		Eigen::Vector2d project(const Matrix3x4d& P, const Eigen::Vector3d& X)
		{
			const Eigen::Vector3d x = P * X.homogeneous();
			return x.hnormalized();
		}

		// Demands the whole message text, where the recorder's contains() is used in these tests
		// with parts of messages.
		bool exactRecord(const LogRecorder& rec, int level, const std::string& text)
		{
			for (const Log::Record& r : rec.records())
				if (r.level == level && r.category == kProjectionMatrixIoAlgorithmTestCategory && r.text == text)
					return true;
			return false;
		}

		// Exact comparison of the matrices, parameters and flags. m_framePars is not part of it,
		// so tests concerned with motion tags ask hasMotion() themselves.
		bool sameLegacy(const ConeBeamGeometry& a, const ConeBeamGeometry& b)
		{
			return a.m_pars == b.m_pars && a.m_projMatrices == b.m_projMatrices && a.m_modelViewMatrices == b.m_modelViewMatrices &&
				   a.m_frameIsoMatrices == b.m_frameIsoMatrices && a.m_useMatrices == b.m_useMatrices &&
				   a.m_useFrameMotion == b.m_useFrameMotion && a.m_useFanBeam == b.m_useFanBeam &&
				   a.m_isoMatRotCtr == b.m_isoMatRotCtr;
		}

		class ProjectionMatrixIo : public ScratchFolderTest
		{
		protected:
			/// Every file and folder under the test folder with its content.
			std::map<std::string, std::string> snapshot() const
			{
				// Folders are entered with empty content, so a newly created folder changes the
				// snapshot too. The map sorts by path, which makes two snapshots comparable
				// whatever order the directory is walked in.
				std::map<std::string, std::string> files;
				for (const auto& e : fs::recursive_directory_iterator(m_dir))
				{
					std::stringstream s;
					if (e.is_regular_file())
						s << std::ifstream(e.path()).rdbuf();
					files[e.path().string()] = s.str();
				}
				return files;
			}

			// Width, height and spacing default to the values circularRun uses, so a test with a
			// standard run needs to give the frame count only.
			static void frames(Alg& alg, int f, int w = kProjectionMatrixIoAlgorithmTestW, int h = kProjectionMatrixIoAlgorithmTestH, double spacing = kSpacing)
			{
				alg.p_frames = f;
				alg.p_width = w;
				alg.p_height = h;
				alg.p_pixelSpacing = Eigen::Vector2d(spacing, spacing);
			}
			// A call without a name clears the name of the previous one. The coordinate space and
			// the flip direction are not touched and keep their value from one compute() to the
			// next.
			static void io(Alg& alg, Alg::Mode mode, const std::string& path, Alg::MatrixSerializationFormat format,
						   const std::string& name = "")
			{
				alg.p_mode = mode;
				alg.p_path = Filesystem::Path(path);
				alg.p_matrixFormat = format;
				alg.p_outputFilename = name;
			}
		};
	}

	// Saving a legacy geometry against the cameras it was made of.
	TEST_F(ProjectionMatrixIo, LegacySaveMatchesTheCameras)
	{
		const auto cams = circularRun();
		ConeBeamGeometry G = legacyRun(cams);
		Alg alg(&G);
		frames(alg, kProjectionMatrixIoAlgorithmTestFrames);
		// With all formats the given name plays no part: the files checked below have their fixed
		// names.
		io(alg, Alg::Save, path("out"), Alg::AllFormats, "ignored");
		LogRecorder rec(0);
		alg.compute();
		ASSERT_EQ(alg.status(), Alg::Success);

		const auto cv = readFile(m_dir / "out/P_CV.txt", 3);
		const auto gl = readFile(m_dir / "out/P_GL.txt", 4);
		const auto iso = readFile(m_dir / "out/IsoMatrices.txt", 4);
		ASSERT_EQ(cv.size(), size_t(kProjectionMatrixIoAlgorithmTestFrames));
		ASSERT_EQ(gl.size(), size_t(kProjectionMatrixIoAlgorithmTestFrames));
		ASSERT_EQ(iso.size(), size_t(kProjectionMatrixIoAlgorithmTestFrames));
		for (int i = 0; i < kProjectionMatrixIoAlgorithmTestFrames; ++i)
		{
			SCOPED_TRACE(i);
			// The saved matrix went through the OpenGL form and back, so only its projection, not
			// its scale, must match the camera.
			expectProportional(cv[size_t(i)], cams[size_t(i)].P());
			EXPECT_EQ(Eigen::Matrix4d(gl[size_t(i)]), G.matrix(i, kProjectionMatrixIoAlgorithmTestFrames)); // shortest round-trip text: exact
			EXPECT_EQ(Eigen::Matrix4d(iso[size_t(i)]), Eigen::Matrix4d::Identity());
		}
		EXPECT_TRUE(exactRecord(rec, Log::WARNING, "Shared iso-matrix has been included in the saved iso-matrices."));
		EXPECT_TRUE(exactRecord(rec, Log::WARNING, "Per-frame additional motion has \"not\" been included in the saved iso-matrices."));
		// Writing identity matrices to the file must not store them in the geometry.
		EXPECT_TRUE(G.m_frameIsoMatrices.empty());

		// Image coordinates: B · K · [R | t].
		io(alg, Alg::Save, path("out"), Alg::OpenCV, "image");
		alg.p_projectionCoordinateSpace = Alg::Image;
		alg.compute();
		ASSERT_EQ(alg.status(), Alg::Success);
		const auto image = readFile(m_dir / "out/image.txt", 3);
		ASSERT_EQ(image.size(), size_t(kProjectionMatrixIoAlgorithmTestFrames));
		// B acts on pixel coordinates and so stands to the left of the pixel matrix.
		for (int i = 0; i < kProjectionMatrixIoAlgorithmTestFrames; ++i)
			expectProportional(image[size_t(i)], pixelToImage(kProjectionMatrixIoAlgorithmTestW, kProjectionMatrixIoAlgorithmTestH, kSpacing) * cams[size_t(i)].P());

		// Without per-frame iso-matrices the file holds f copies of the shared one.
		G.m_pars[9] = 3.0;
		G.m_pars[12] = 2.0;
		io(alg, Alg::Save, path("out"), Alg::IsoMatrices, "shared");
		alg.compute();
		ASSERT_EQ(alg.status(), Alg::Success);
		const auto shared = readFile(m_dir / "out/shared.txt", 4);
		ASSERT_EQ(shared.size(), size_t(kProjectionMatrixIoAlgorithmTestFrames));
		// Makes sure the two parameters above really moved the shared matrix; with an identity the
		// comparison below would prove little.
		EXPECT_FALSE(G.isoMatrix().isIdentity());
		for (const auto& m : shared)
			EXPECT_EQ(Eigen::Matrix4d(m), G.isoMatrix());
	}

	TEST_F(ProjectionMatrixIo, LegacyLoadGivesBackTheFileMatricesAndTheCircle)
	{
		const auto cams = circularRun();
		ConeBeamGeometry G = legacyRun(cams);
		{
			Alg save(&G);
			frames(save, kProjectionMatrixIoAlgorithmTestFrames);
			io(save, Alg::Save, path("out"), Alg::AllFormats);
			save.compute();
			// The same run is saved once more in image coordinates, giving the load cases three
			// encodings of the same cameras.
			io(save, Alg::Save, path("out"), Alg::OpenCV, "image");
			save.p_projectionCoordinateSpace = Alg::Image;
			save.compute();
			ASSERT_EQ(save.status(), Alg::Success);
		}
		struct Case
		{
			const char* file;
			Alg::MatrixSerializationFormat format;
			Alg::ProjectionCoordinateSpace space;
		};
		// Whatever the encoding, each load must lead to the same cameras and the same fitted
		// circle.
		for (const Case& c : {Case{"out/P_CV.txt", Alg::OpenCV, Alg::Pixel}, Case{"out/image.txt", Alg::OpenCV, Alg::Image},
							  Case{"out/P_GL.txt", Alg::OpenGL, Alg::Pixel}})
		{
			SCOPED_TRACE(c.file);
			ConeBeamGeometry H;
			// H starts with state that would act on top of the loaded matrices: a per-frame and a
			// shared iso-matrix, fan beam and a motion tag. The load has to clear all of it,
			// because the matrices in the file already describe the complete projection.
			H.m_frameIsoMatrices = {Eigen::Matrix4d::Identity() * 2.0};
			H.m_pars[9] = 5.0; // a shared iso-matrix that is not the identity
			H.m_useFanBeam = true;
			H.m_framePars.setMotionTag(3, true);
			Alg alg(&H);
			frames(alg, kProjectionMatrixIoAlgorithmTestFrames);
			io(alg, Alg::Load, path(c.file), c.format);
			alg.p_projectionCoordinateSpace = c.space;
			LogRecorder rec(0);
			alg.compute();
			ASSERT_EQ(alg.status(), Alg::Success);
			ASSERT_EQ(H.m_projMatrices.size(), size_t(kProjectionMatrixIoAlgorithmTestFrames));
			for (int i = 0; i < kProjectionMatrixIoAlgorithmTestFrames; ++i)
			{
				// Only the product is compared: how it is split into projection and model view is
				// the loader's choice.
				const Eigen::Matrix4d product = H.m_projMatrices[size_t(i)] * H.m_modelViewMatrices[size_t(i)];
				// An OpenGL file stores the product itself, so scale and depth must return too. An
				// OpenCV file has no depth row, so there the product is converted back and
				// compared up to a factor.
				if (c.format == Alg::OpenGL)
					EXPECT_TRUE(product.isApprox(G.matrix(i, kProjectionMatrixIoAlgorithmTestFrames), 1e-9)) << i;
				else
					expectProportional(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(product, kProjectionMatrixIoAlgorithmTestW, kProjectionMatrixIoAlgorithmTestH),
									   cams[size_t(i)].P());
			}
			// The circle is fitted from the matrices, hence the loose bounds. The radius is the
			// source distance 500, the focal length 2000 pixels · 0.5 = 1000, and the angle from
			// first to last frame 35 · 10 = 350 degrees, positive although circularRun counts
			// downwards.
			EXPECT_NEAR(H.m_pars[1], 500.0, 0.5);
			EXPECT_NEAR(H.m_pars[0], 1000.0, 0.5);
			EXPECT_NEAR(H.m_pars[15], 350.0, 0.1);
			EXPECT_TRUE(H.m_useMatrices);
			EXPECT_TRUE(H.m_frameIsoMatrices.empty());
			EXPECT_TRUE(H.isoMatrix().isIdentity(1e-12));
			EXPECT_FALSE(H.m_useFrameMotion);
			EXPECT_FALSE(H.m_useFanBeam);
			EXPECT_FALSE(H.m_framePars.hasMotion(3));
			EXPECT_TRUE(exactRecord(rec, Log::WARNING,
									"Individual iso-matrices have been cleared because they were already included in the projection matrices."));
			EXPECT_TRUE(exactRecord(rec, Log::WARNING, "The shared iso-matrix of cone-beam geometry has been set to identity matrix."));
			EXPECT_TRUE(exactRecord(rec, Log::WARNING, "Per-frame additional motion has been cleared."));
			EXPECT_TRUE(exactRecord(rec, Log::INFO, "Loaded matrices from " + path(c.file)));
		}
	}

	TEST_F(ProjectionMatrixIo, LegacyIsoLoadAndFitFailure)
	{
		// An iso load sets the per-frame iso-matrices and the shared one to the identity, nothing else.
		ConeBeamGeometry H = legacyRun(circularRun(4));
		// Set against what a matrix load would leave behind, so that a wrongly shared code path
		// would show in the checks below.
		H.m_useMatrices = false;
		H.m_pars[10] = 4.0;
		H.m_framePars.setMotionTag(1, true);
		const ConeBeamGeometry before = H;
		std::ostringstream text;
		std::vector<Eigen::Matrix4d> isos;
		for (int i = 0; i < 4; ++i)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// Each frame gets a different x shift, which reveals a wrong order. 1/3 has no finite
			// decimal form, so the exact comparison below also tests the number text.
			m.block<3, 1>(0, 3) = Eigen::Vector3d(i, 1.0 / 3.0, -2);
			isos.push_back(m);
			MatrixText::writeMatrixLine(text, m);
		}
		Alg alg(&H);
		frames(alg, 4);
		io(alg, Alg::Load, write("iso.txt", text.str()), Alg::IsoMatrices);
		alg.compute();
		ASSERT_EQ(alg.status(), Alg::Success);
		EXPECT_EQ(H.m_frameIsoMatrices, isos);
		EXPECT_TRUE(H.isoMatrix().isIdentity(1e-12));
		EXPECT_FALSE(H.m_useMatrices);
		EXPECT_EQ(H.m_projMatrices, before.m_projMatrices);
		EXPECT_EQ(H.m_modelViewMatrices, before.m_modelViewMatrices);
		// Unlike a matrix load, an iso load keeps the motion tags, since the file does not contain
		// that motion.
		EXPECT_TRUE(H.m_framePars.hasMotion(1));
		EXPECT_TRUE(H.m_useFrameMotion);

		// Two frames are too few for the circle: the parameters stay, with a warning; the matrices are stored.
		const auto cams = circularRun(2);
		std::ostringstream two;
		for (const Camera& c : cams)
			MatrixText::writeMatrixLine(two, c.P());
		ConeBeamGeometry G;
		// A recognisable value that a failed fit must not overwrite.
		G.m_pars[0] = 123.0;
		const auto pars = G.m_pars;
		Alg fit(&G);
		frames(fit, 2);
		io(fit, Alg::Load, write("two.txt", two.str()), Alg::OpenCV);
		LogRecorder rec(0);
		fit.compute();
		// A fit that is not possible is no failure of the load: the status is success and only a
		// warning tells of it.
		ASSERT_EQ(fit.status(), Alg::Success);
		EXPECT_EQ(G.m_pars, pars);
		EXPECT_EQ(G.m_projMatrices.size(), 2u);
		EXPECT_TRUE(rec.contains(Log::WARNING, kProjectionMatrixIoAlgorithmTestCategory, "the geometry parameters are kept"));
	}

	TEST_F(ProjectionMatrixIo, IniFileThroughTheAlgorithm)
	{
		const std::string fixture = std::string(OSTRELAN_TEST_DATA_DIR) + "/Legacy/tracker.dat";
		ConeBeamGeometry G;
		Alg alg(&G);
		// An INI load counts as 0 matrices when compared with the frame count, so the count has to
		// be 0 here. The detector size is still needed.
		frames(alg, 0, 100, 80);
		io(alg, Alg::Load, fixture, Alg::IniFormat);
		LogRecorder rec(0);
		alg.compute();
		ASSERT_EQ(alg.status(), Alg::Success);
		EXPECT_EQ(G.m_projMatrices.size(), 1u);
		EXPECT_EQ(G.m_pars[2], 50.0);
		EXPECT_TRUE(exactRecord(rec, Log::INFO, "Loading INI file."));

		// A broken tracker file is a status, not an exception, and changes nothing.
		const ConeBeamGeometry before = G;
		// The extension .dat is accepted, so the failure comes from the content: a transform with
		// a letter and an empty pixel size.
		io(alg, Alg::Load, write("bad.dat", "CArmTrackerToCamTrafo=1, x\nSensorPixelSize=\n"), Alg::IniFormat);
		alg.compute();
		EXPECT_EQ(alg.status(), Alg::Error);
		EXPECT_TRUE(sameLegacy(G, before));
	}

	TEST_F(ProjectionMatrixIo, ModernSaveAndLoad)
	{
		auto A = TestSets::makeModernProjections(6, false, 32, 24, 0.5);
		auto B = TestSets::makeModernProjections(6, true, 32, 24, 0.5);
		{
			// The image set supplies frame count, size and spacing, so frames() is not called for
			// it.
			Alg save(*A);
			io(save, Alg::Save, path("out"), Alg::OpenCV);
			save.compute();
			ASSERT_EQ(save.status(), Alg::Success);
		}
		Alg load(*B);
		EXPECT_FALSE(load.usingLegacyGeometry());
		io(load, Alg::Load, path("out/P_CV.txt"), Alg::OpenCV);
		load.compute();
		ASSERT_EQ(load.status(), Alg::Success);
		// B is compared with A, not with the file: save and load together must carry A's cameras
		// over.
		for (int i = 0; i < 6; ++i)
			expectProportional(GeometryUtils::matrixOpenCVToPixel(*B, i), GeometryUtils::matrixOpenCVToPixel(*A, i));

		// A list target: OpenGL save from one list, load into another.
		auto LA = GeometryUtils::perFrameGeometry(*A);
		// Built like B, so that the load has a different geometry to replace.
		auto LB = GeometryUtils::perFrameGeometry(*TestSets::makeModernProjections(6, true, 32, 24, 0.5));
		Alg saveList(&LA);
		io(saveList, Alg::Save, path("out"), Alg::OpenGL);
		saveList.compute();
		ASSERT_EQ(saveList.status(), Alg::Success);
		Alg loadList(&LB);
		// A plain list has no image to take a size from, so size and spacing are given. The frame
		// count of 0 is only a placeholder: compute() replaces it by the list's length, as the
		// check for 6 below shows.
		frames(loadList, 0, 32, 24, 0.5);
		io(loadList, Alg::Load, path("out/P_GL.txt"), Alg::OpenGL);
		loadList.compute();
		ASSERT_EQ(loadList.status(), Alg::Success);
		EXPECT_EQ(loadList.p_frames.value(), 6);
		for (int i = 0; i < 6; ++i)
		{
			EXPECT_TRUE(GeometryUtils::matrixGlToImage(LB[size_t(i)]).isApprox(GeometryUtils::matrixGlToImage(LA[size_t(i)]), 1e-9)) << i;
			// The load must also give each entry its own index within the range of 6, not just its
			// matrix.
			EXPECT_EQ(LB[size_t(i)].persistentIndexAndRange, Eigen::Vector2i(i, 6));
		}
	}

	TEST_F(ProjectionMatrixIo, ModernIsoLoadComposesOnTheRight)
	{
		auto set = TestSets::makeModernProjections(5, false, 32, 24, 0.5);
		std::vector<Eigen::Matrix4d> before, isos;
		std::ostringstream text;
		for (int i = 0; i < 5; ++i)
		{
			// Taken before the load, because the load changes the set in place.
			before.push_back(GeometryUtils::matrixGlToImage(*set, i));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// A turn about a tilted axis together with a shift does not commute with the camera
			// matrix, so multiplying on the wrong side gives a different result. Frame 0 has no
			// turn but still a shift.
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d(0.2, 0.3, 1).normalized()).toRotationMatrix();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(i, 2, -1);
			isos.push_back(m);
			MatrixText::writeMatrixLine(text, m);
		}
		Alg alg(*set);
		io(alg, Alg::Load, write("iso.txt", text.str()), Alg::IsoMatrices);
		alg.compute();
		ASSERT_EQ(alg.status(), Alg::Success);
		// Expects new = old · iso. Both sides are reduced to 3x4 matrices first, so the depth row
		// of the OpenGL form takes no part.
		for (int i = 0; i < 5; ++i)
			expectProportional(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(GeometryUtils::matrixGlToImage(*set, i), 32, 24),
							   ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(before[size_t(i)] * isos[size_t(i)], 32, 24));
	}

	// Mirrored matrices, made by the test with a flip of the image columns about the image centre.
	TEST_F(ProjectionMatrixIo, ReflectionCorrection)
	{
		const int w = 64, h = 48;
		const auto cams = circularRun(3, w, h);
		Eigen::Matrix3d mirror;
		// Sends column x to w − 1 − x, so 0 and 63 change places and the centre 31.5 stays. Its
		// determinant is −1, which is what makes the loaded rotation look like a reflection.
		mirror << -1, 0, w - 1, 0, 1, 0, 0, 0, 1;
		const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {10, -5, 7}, {-8, 12, -3}};
		struct Case
		{
			const char* name;
			bool mirrored;
			Alg::FlipDirection flip;
			Alg::ProjectionCoordinateSpace space;
			// Takes the pixel where the file's matrix puts a point and returns the pixel where the
			// loaded geometry has to put it.
			std::function<Eigen::Vector2d(const Eigen::Vector2d&)> expected;
			// Level and exact text of the expected records. An empty list means that no reflection
			// may be reported at all.
			std::vector<std::pair<int, std::string>> messages;
		};
		const std::string det = "det(R) < 0: Rotation matrix indicates reflection. Applying correction using the flip direction.";
		// FlipX undoes the column mirror and so gives back the original camera. FlipY turns the
		// rows over instead and leaves the columns mirrored. Without a flip the pixels have to
		// stay where the file puts them, although the rotation is made proper.
		const std::vector<Case> cases = {
			{"X, pixel", true, Alg::FlipX, Alg::Pixel, [&](const Eigen::Vector2d& p) { return Eigen::Vector2d(w - 1 - p.x(), p.y()); },
			 {{Log::WARNING, det}, {Log::INFO, "Applying horizontal flip along the x-axis."}}},
			{"X, image", true, Alg::FlipX, Alg::Image, [&](const Eigen::Vector2d& p) { return Eigen::Vector2d(w - 1 - p.x(), p.y()); },
			 {{Log::WARNING, det}, {Log::INFO, "Applying horizontal flip along the x-axis."}}},
			{"Y, pixel", true, Alg::FlipY, Alg::Pixel, [&](const Eigen::Vector2d& p) { return Eigen::Vector2d(p.x(), h - 1 - p.y()); },
			 {{Log::WARNING, det}, {Log::INFO, "Applying horizontal flip along the y-axis."}}},
			{"None", true, Alg::NoFlip, Alg::Pixel, [](const Eigen::Vector2d& p) { return p; },
			 {{Log::WARNING, det}, {Log::WARNING, "No flip direction specified. Updating rotation matrix to eliminate reflection."}}},
			{"not mirrored", false, Alg::FlipX, Alg::Pixel, [](const Eigen::Vector2d& p) { return p; }, {}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::ostringstream text;
			std::vector<Matrix3x4d> read;
			for (const Camera& cam : cams)
			{
				const Matrix3x4d P = c.mirrored ? Matrix3x4d(mirror * cam.P()) : cam.P();
				read.push_back(P);
				// Only the file text is in image coordinates; the copy kept for comparison stays
				// in pixels, because the loaded geometry is also judged in pixels.
				MatrixText::writeMatrixLine(text, c.space == Alg::Image ? Matrix3x4d(pixelToImage(w, h, kSpacing) * P) : P);
			}
			// All three entries start as camera 0, so frames that were not loaded would show up as
			// wrong projections.
			Alg::GeometryList list(3, GeometryUtils::frameGeometryFromOpenCVMatrix(cams[0].P(), w, h, Eigen::Vector2d(kSpacing, kSpacing)));
			Alg alg(&list);
			frames(alg, 3, w, h);
			io(alg, Alg::Load, write("m.txt", text.str()), Alg::OpenCV);
			alg.p_flipDirection = c.flip;
			alg.p_projectionCoordinateSpace = c.space;
			LogRecorder rec(0);
			alg.compute();
			ASSERT_EQ(alg.status(), Alg::Success);
			// Compares projected points instead of matrices: the correction may alter the
			// decomposition as long as the points land on the expected pixels.
			for (size_t i = 0; i < 3; ++i)
				for (const Eigen::Vector3d& X : points)
					EXPECT_TRUE(project(GeometryUtils::matrixOpenCVToPixel(list[i]), X).isApprox(c.expected(project(read[i], X)), 1e-6))
						<< project(GeometryUtils::matrixOpenCVToPixel(list[i]), X).transpose() << " vs "
						<< c.expected(project(read[i], X)).transpose();
			for (const auto& [level, message] : c.messages)
				EXPECT_TRUE(exactRecord(rec, level, message)) << message;
			if (c.messages.empty())
			{
				EXPECT_FALSE(rec.contains("det(R)"));
			}
		}
	}

	// Every failure: the exact message, status 1, the target unchanged and no file created or changed.
	TEST_F(ProjectionMatrixIo, FailuresChangeNothing)
	{
		// A folder that bears the name of an output file: saving under "dir.txt" cannot create the
		// file.
		fs::create_directories(m_dir / "out" / "dir.txt");
		// Existing output that the failing saves must leave as it is, byte for byte.
		write("out/P_CV.txt", "old\n");
		write("out/IsoMatrices.txt", "old iso\n");
		// A plain file in the place of a parent folder, so "blocker/sub" cannot be created.
		write("blocker", "a file");
		const std::string letters = write("letters.txt", " 1 abc 3\n");
		const std::string three = write("three.txt", " 1 2 3 4 5 6 7 8 9 10 11 12\n 1 2 3 4 5 6 7 8 9 10 11 12\n 1 2 3 4 5 6 7 8 9 10 11 12\n");
		// The left 3x3 part is all zero, so the line parses as twelve numbers but describes no
		// camera.
		const std::string singular = write("singular.txt", " 0 0 0 1 0 0 0 2 0 0 0 3\n");
		const std::string empty = write("empty.txt", "\n");
		const std::string tracker = std::string(OSTRELAN_TEST_DATA_DIR) + "/Legacy/tracker.dat";
		const std::string wrongExtension = write("tracker.ini", "SensorPixelSize=1\n");
		const std::string out = path("out");

		struct Case
		{
			std::string name;
			// Runs after construction, so it overrides the values the algorithm took from its
			// target.
			std::function<void(Alg&)> configure;
			// The start of the expected message; what follows it is not compared.
			std::string message;
			// True runs the case on an empty geometry list instead of the legacy geometry.
			bool modern = false;
		};
		const std::string widthLoad = "Width and height values in pixels cannot be 0 while loading projection matrices.";
		// Several inputs break two rules, and the expected text fixes which check comes first.
		// Three matrices for 2 frames with width 0 report the width, and an unreadable file
		// reports the bad piece, not the count. The name "sub/../../escaped" enters one folder and
		// climbs two, so it ends outside the output folder.
		const std::vector<Case> cases = {
			{"load without path", [&](Alg& a) { io(a, Alg::Load, "", Alg::OpenCV); }, "Give \"path\": the matrix file to load."},
			{"load missing file", [&](Alg& a) { io(a, Alg::Load, path("absent.txt"), Alg::OpenCV); },
			 "This input file does not exist: " + path("absent.txt")},
			{"save without path", [&](Alg& a) { io(a, Alg::Save, "", Alg::OpenCV); }, "Give \"path\": the folder to save the matrices into."},
			{"save folder under a file", [&](Alg& a) { io(a, Alg::Save, path("blocker/sub"), Alg::OpenCV); },
			 "Could not create this folder: " + path("blocker/sub")},
			{"save INI", [&](Alg& a) { io(a, Alg::Save, out, Alg::IniFormat); },
			 "INI files cannot be used to save matrices. Please select a compatible matrix serialization format."},
			{"save a name that climbs out", [&](Alg& a) { io(a, Alg::Save, out, Alg::OpenGL, "sub/../../escaped"); },
			 "The output file name \"sub/../../escaped\" leaves the output folder"},
			{"save an absolute name", [&](Alg& a) { io(a, Alg::Save, out, Alg::OpenCV, path("absolute.txt")); },
			 "The output file name \"" + path("absolute.txt") + "\" leaves the output folder"},
			{"save onto a folder", [&](Alg& a) { io(a, Alg::Save, out, Alg::OpenGL, "dir.txt"); },
			 "Could not create the file: " + out + "/dir.txt"},
			{"save OpenCV width 0", [&](Alg& a) { frames(a, 2, 0, 4); io(a, Alg::Save, out, Alg::OpenCV); },
			 "Width and height values in pixels cannot be 0 while saving OpenCV projection matrices."},
			{"save OpenCV spacing 0", [&](Alg& a) { frames(a, 2, 4, 4, 0.0); io(a, Alg::Save, out, Alg::OpenCV); },
			 "Pixel spacing values in mm cannot be 0 while saving OpenCV projection matrices."},
			{"save iso count", [&](Alg& a) { frames(a, 3); io(a, Alg::Save, out, Alg::IsoMatrices); },
			 "The number of iso-matrices does not match with the number of frames!"},
			{"save modern iso", [&](Alg& a) { io(a, Alg::Save, out, Alg::IsoMatrices); },
			 "Iso-matrices cannot be saved. Please select a compatible matrix serialization format.", true},
			{"load width 0", [&](Alg& a) { frames(a, 2, 0, 4); io(a, Alg::Load, three, Alg::OpenCV); }, widthLoad},
			{"load spacing 0", [&](Alg& a) { frames(a, 2, 4, 4, 0.0); io(a, Alg::Load, three, Alg::OpenCV); },
			 "Pixel spacing values in mm cannot be 0 while loading projection matrices."},
			{"load letters", [&](Alg& a) { frames(a, 2); io(a, Alg::Load, letters, Alg::OpenCV); },
			 "Error converting string to double: piece 2 of line 1 of"},
			{"load count", [&](Alg& a) { frames(a, 2); io(a, Alg::Load, three, Alg::OpenCV); },
			 "Loaded 3 matrices for 2 frames. Abort setting geometry."},
			{"load no frames, empty file", [&](Alg& a) { frames(a, 0); io(a, Alg::Load, empty, Alg::OpenGL); }, "Loaded file was empty!"},
			{"load no frames", [&](Alg& a) { frames(a, 0); io(a, Alg::Load, three, Alg::OpenCV); },
			 "Loaded 3 matrices for 0 frames. Abort setting geometry."},
			{"INI with frames", [&](Alg& a) { frames(a, 2); io(a, Alg::Load, tracker, Alg::IniFormat); },
			 "Loaded 0 matrices for 2 frames. Abort setting geometry."},
			{"all formats with frames", [&](Alg& a) { frames(a, 2); io(a, Alg::Load, tracker, Alg::AllFormats); },
			 "Loaded 0 matrices for 2 frames. Abort setting geometry."},
			{"INI extension", [&](Alg& a) { frames(a, 0, 100, 80); io(a, Alg::Load, wrongExtension, Alg::IniFormat); },
			 "Incompatible file extension with the INI format: " + wrongExtension},
			{"INI without detector size", [&](Alg& a) { frames(a, 0, 0, 80); io(a, Alg::Load, tracker, Alg::IniFormat); }, widthLoad},
			{"INI modern", [&](Alg& a) { io(a, Alg::Load, tracker, Alg::IniFormat); }, "INI files can be only loaded with legacy geometry.", true},
			{"singular matrix", [&](Alg& a) { frames(a, 1); io(a, Alg::Load, singular, Alg::OpenCV); },
			 "Matrix 0 of " + singular + " gives no usable geometry", false},
			{"negative frames", [&](Alg& a) { frames(a, -1); io(a, Alg::Save, out, Alg::OpenGL); },
			 "The number of frames -1 lies outside 0 to 1048576."},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ConeBeamGeometry G = legacyRun(circularRun(2));
			// One iso-matrix beside two frames gives "save iso count" its mismatch: it asks for 3
			// frames.
			G.m_frameIsoMatrices = {Eigen::Matrix4d::Identity()};
			const ConeBeamGeometry legacyBefore = G;
			Alg::GeometryList list;
			// Taken before the algorithm exists, so anything written from construction onwards
			// counts as a change.
			const auto files = snapshot();
			auto alg = c.modern ? std::make_unique<Alg>(&list) : std::make_unique<Alg>(&G);
			c.configure(*alg);
			LogRecorder rec(0);
			alg->compute();
			EXPECT_EQ(alg->status(), Alg::Error);
			bool found = false;
			for (const Log::Record& r : rec.records())
				found |= r.level == Log::ERROR && r.category == kProjectionMatrixIoAlgorithmTestCategory && r.text.rfind(c.message, 0) == 0;
			EXPECT_TRUE(found) << (rec.records().empty() ? std::string("no record") : rec.records().back().text);
			EXPECT_TRUE(sameLegacy(G, legacyBefore));
			EXPECT_TRUE(list.empty());
			EXPECT_EQ(snapshot(), files);
		}

		// The cast selects the legacy constructor; a bare nullptr would fit the geometry list
		// pointer as well.
		Alg none(static_cast<ConeBeamGeometry*>(nullptr));
		LogRecorder rec(0);
		none.compute();
		EXPECT_EQ(none.status(), Alg::Error);
		EXPECT_TRUE(exactRecord(rec, Log::ERROR, "Input does not exist"));
	}

	TEST_F(ProjectionMatrixIo, ThePathSaysWhetherItIsAFileOrAFolder)
	{
		// What a settings view shows of "path" follows the mode from the start: a file to load, a folder to
		// save into (its browser then picks folders).
		auto A = TestSets::makeModernProjections(2, false, 8, 6, 0.5);
		Alg alg(*A);
		// Asks for the configuration anew on each call, so it sees what a settings view would get
		// after the latest mode change.
		const auto shown = [&alg]() {
			Properties configuration;
			alg.configuration(&configuration);
			const auto d = describeParameter(configuration, "path", {});
			EXPECT_TRUE(d.has_value());
			// A missing description gives two empty strings, so the checks in the loop fail
			// instead of reading an empty optional.
			return d ? std::make_pair(d->label, attributeOf(d->attributes, "type")) : std::make_pair(std::string(), std::string());
		};
		const struct
		{
			Alg::Mode mode;
			const char* word;
			const char* browser;
		} cases[] = {{Alg::Load, "file", "OpenFile"}, {Alg::Save, "folder", "OpenDirectory"}, {Alg::Load, "file", "OpenFile"}};
		bool first = true;
		for (const auto& c : cases)
		{
			// The first round leaves the mode alone to test the state right after construction.
			// The third goes back to Load and shows that the switch works in both directions.
			if (!first)
				alg.p_mode = c.mode;
			first = false;
			const auto [label, browser] = shown();
			EXPECT_NE(label.find(c.word), std::string::npos) << label;
			EXPECT_EQ(browser, c.browser) << label;
		}
	}

	TEST_F(ProjectionMatrixIo, FileNamesAllFormatsAndEmptyRuns)
	{
		ConeBeamGeometry G = legacyRun(circularRun(2));
		Alg alg(&G);
		frames(alg, 2);
		// "abc" gets ".txt" appended, while "a.txt.b" is kept as it stands.
		for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{{"abc", "abc.txt"}, {"a.txt.b", "a.txt.b"}})
		{
			io(alg, Alg::Save, path("names"), Alg::OpenGL, name);
			alg.compute();
			EXPECT_EQ(alg.status(), Alg::Success);
			EXPECT_TRUE(fs::exists(m_dir / "names" / file)) << file;
		}

		// No frames: empty files and success.
		frames(alg, 0);
		// The frame count decides how many lines are written, not the two matrices G holds, so 0
		// frames give files of 0 bytes.
		for (auto format : {Alg::OpenCV, Alg::OpenGL})
		{
			io(alg, Alg::Save, path("empty"), format);
			alg.compute();
			EXPECT_EQ(alg.status(), Alg::Success);
		}
		EXPECT_EQ(fs::file_size(m_dir / "empty/P_CV.txt"), 0u);
		EXPECT_EQ(fs::file_size(m_dir / "empty/P_GL.txt"), 0u);
		// All formats loads nothing and succeeds without frames.
		const ConeBeamGeometry before = G;
		// This format reads no matrices, and 0 loaded for 0 frames passes the count check.
		io(alg, Alg::Load, path("empty/P_CV.txt"), Alg::AllFormats);
		alg.compute();
		EXPECT_EQ(alg.status(), Alg::Success);
		EXPECT_TRUE(sameLegacy(G, before));

		// Per-frame geometry: all formats writes the two matrix files, keeps "IsoMatrices.txt" and fails.
		auto set = TestSets::makeModernProjections(3, true, 32, 24, 0.5);
		write("modern/IsoMatrices.txt", "");
		fs::create_directories(m_dir / "modern");
		write("modern/IsoMatrices.txt", "kept\n");
		Alg modern(*set);
		io(modern, Alg::Save, path("modern"), Alg::AllFormats);
		modern.compute();
		// The iso-matrices have no place in per-frame geometry, so the run ends as an error
		// although both matrix files are complete.
		EXPECT_EQ(modern.status(), Alg::Error);
		EXPECT_EQ(readFile(m_dir / "modern/P_CV.txt", 3).size(), 3u);
		EXPECT_EQ(readFile(m_dir / "modern/P_GL.txt", 4).size(), 3u);
		std::stringstream kept;
		kept << std::ifstream(m_dir / "modern/IsoMatrices.txt").rdbuf();
		// The old file must keep its text, so the refusal has to come before the file is opened
		// for writing.
		EXPECT_EQ(kept.str(), "kept\n");
	}

	TEST_F(ProjectionMatrixIo, OutputChangedAfterEveryLoadAttemptOnly)
	{
		ConeBeamGeometry G = legacyRun(circularRun(3));
		Alg alg(&G);
		frames(alg, 3);
		int fired = 0;
		alg.signalOutputChanged.connect(nullptr, [&] { ++fired; });
		io(alg, Alg::Save, path("out"), Alg::OpenGL);
		alg.compute();
		// Saving leaves the geometry as it was, so nothing is signalled.
		EXPECT_EQ(fired, 0);
		io(alg, Alg::Load, path("out/P_GL.txt"), Alg::OpenGL);
		alg.compute();
		EXPECT_EQ(alg.status(), Alg::Success);
		EXPECT_EQ(fired, 1);
		io(alg, Alg::Load, write("bad.txt", "x\n"), Alg::OpenGL);
		alg.compute();
		// A file that is read but cannot be parsed still signals: the counter goes from 1 to 2.
		EXPECT_EQ(fired, 2);
		io(alg, Alg::Load, path("absent.txt"), Alg::OpenGL);
		alg.compute();
		// A path that does not exist is refused before the load begins, so the counter stays at 2.
		EXPECT_EQ(fired, 2);
	}

	TEST_F(ProjectionMatrixIo, ParametersAndTheirAttributes)
	{
		auto set = TestSets::makeProjections(4);
		Alg alg(*set);
		EXPECT_TRUE(alg.usingLegacyGeometry());
		// The target was given as an image set, so legacyGeometry() stays null even though the set
		// uses the legacy form.
		EXPECT_EQ(alg.coneBeamData(), set.get());
		EXPECT_EQ(alg.legacyGeometry(), nullptr);
		EXPECT_EQ(alg.p_frames.value(), 4);
		EXPECT_EQ(alg.p_frames.attribute("read-only"), "true");
		EXPECT_EQ(alg.p_mode.paramType(), 8);
		EXPECT_EQ(alg.p_matrixFormat.attribute("values"), "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), Ini format, All formats");
		EXPECT_EQ(alg.p_matrixFormat.attribute("keys"), "0, 1, 2, 3, 4");
		EXPECT_EQ(alg.p_flipDirection.attribute("values"), "None,X,Y");
		EXPECT_EQ(alg.p_outputFilename.attribute("hidden"), "true");
		// The set determines size and spacing, so there is nothing for the user to enter. The
		// casts to the base class let parameters of different types share one loop.
		for (const ParameterBase* p : {static_cast<const ParameterBase*>(&alg.p_width), static_cast<const ParameterBase*>(&alg.p_height),
									   static_cast<const ParameterBase*>(&alg.p_pixelSpacing)})
			EXPECT_EQ(p->attribute("hidden"), "true") << p->name();

		// Switching the mode changes the chooser, the file name's visibility and the offered formats.
		alg.p_matrixFormat = Alg::IniFormat;
		// Assigning the parameter is enough: the attributes follow at once, without compute().
		alg.p_mode = Alg::Save;
		EXPECT_EQ(alg.p_path.attribute("type"), "OpenDirectory");
		EXPECT_EQ(alg.p_outputFilename.attribute("hidden"), "false");
		EXPECT_EQ(alg.p_matrixFormat.attribute("values"), "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), All formats");
		// The keys are the values of the format enumeration, not positions in the list. Leaving
		// out the INI format therefore makes a gap, and all formats keeps its key 4.
		EXPECT_EQ(alg.p_matrixFormat.attribute("keys"), "0, 1, 2, 4");
		// The chosen format survives although Save no longer offers it, so switching back to Load
		// finds it again.
		EXPECT_EQ(alg.p_matrixFormat.value(), Alg::IniFormat);
		alg.p_mode = Alg::Load;
		EXPECT_EQ(alg.p_path.attribute("type"), "OpenFile");
		EXPECT_EQ(alg.p_outputFilename.attribute("hidden"), "true");
		EXPECT_EQ(alg.p_matrixFormat.attribute("keys"), "0, 1, 2, 3, 4");
		// The coordinate space and the flip matter for OpenCV files only.
		EXPECT_EQ(alg.p_projectionCoordinateSpace.attribute("hidden"), "true");
		alg.p_matrixFormat = Alg::OpenCV;
		EXPECT_EQ(alg.p_projectionCoordinateSpace.attribute("hidden"), "false");
		EXPECT_EQ(alg.p_flipDirection.attribute("hidden"), "false");

		Alg::GeometryList list(5, GeometryUtils::FullGeometryRepresentation(Eigen::Vector3d(0, 0, -100), Eigen::Matrix4d::Identity(),
																			  Eigen::Vector2i(0, 5)));
		Alg onList(&list);
		EXPECT_FALSE(onList.usingLegacyGeometry());
		EXPECT_EQ(onList.p_frames.value(), 5);
		// The length of the list fixes the frame count, so it is taken over and not shown.
		EXPECT_EQ(onList.p_frames.attribute("hidden"), "true");

		ConeBeamGeometry G;
		Alg onLegacy(&G);
		EXPECT_TRUE(onLegacy.usingLegacyGeometry());
		EXPECT_EQ(onLegacy.legacyGeometry(), &G);
		EXPECT_TRUE(onLegacy.p_mode.attributes().empty());
		EXPECT_EQ(onLegacy.p_mode.paramType(), 0);

		// The catalogue creates it on one cone-beam set only.
		DataList one({set.get()});
		// Receives the new algorithm. The caller owns it, so it goes into a unique_ptr before the
		// type check.
		Algorithm* created = nullptr;
		EXPECT_TRUE(Alg::createCompatible(one, &created));
		std::unique_ptr<Algorithm> owned(created);
		EXPECT_NE(dynamic_cast<Alg*>(created), nullptr);
		auto other = TestSets::makeProjections(2);
		// Without the second argument the call only asks whether the data fit. Two sets are
		// refused, and so is one without cone-beam data.
		EXPECT_FALSE(Alg::createCompatible(DataList({set.get(), other.get()})));
		SharedImageSet plain;
		EXPECT_FALSE(Alg::createCompatible(DataList({&plain})));
	}
}
