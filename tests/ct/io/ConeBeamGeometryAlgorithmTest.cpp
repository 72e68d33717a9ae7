/*
 * Exercises ConeBeamGeometryAlgorithm, which does its work in configure: it loads a named matrix
 * file into the geometry it refers to, lets the stored keys override what the file set, and writes
 * both back through configuration, while compute does nothing. The fixture creates a projection
 * set and a text file of cameras with known distances, which makes the loaded matrices and the
 * fitted circle checkable. One test runs a table of configuration cases, each on a new set. The
 * last goes through the catalogue entry and checks that its test and its creation agree for each
 * kind of input.
 */
#include "ct/io/ConeBeamGeometryAlgorithm.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/plugin/CTAlgorithmFactory.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ScratchFolderTest.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConeBeamGeometryAlgorithmTest
{
	using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

	namespace
	{
		// Twelve frames at the 30 degree steps of circularRun close a full circle.
		constexpr int kConeBeamGeometryAlgorithmTestW = 64, kConeBeamGeometryAlgorithmTestH = 48, kConeBeamGeometryAlgorithmTestFrames = 12;

		/// Pinhole cameras on a circle of radius 500 mm about the world's z axis, 1000 mm from the detector,
		/// looking at the origin with the image rows along −z (pixel units, 1 mm pixels).
		std::vector<Matrix3x4d> circularRun()
		{
			std::vector<Matrix3x4d> run;
			for (int i = 0; i < kConeBeamGeometryAlgorithmTestFrames; ++i)
			{
				// The angle decreases from frame to frame: frame 3 is at -90 degrees, with its
				// camera at (0, -500, 0).
				const double a = -i * 30.0 * std::numbers::pi / 180.0;
				Eigen::Matrix3d K, R;
				// The principal point lies off the image centre on purpose, at (31.5 + 2.5, 23.5 -
				// 1.5) = (34, 22), so code that assumes a centred one fails the comparison.
				K << 1000.0, 0, (kConeBeamGeometryAlgorithmTestW - 1) / 2.0 + 2.5, 0, 1000.0, (kConeBeamGeometryAlgorithmTestH - 1) / 2.0 - 1.5, 0, 0, 1;
				// z points from the camera to the origin and y down the image; their cross product
				// completes a right-handed frame. For frame 0, z = (-1, 0, 0) and y = (0, 0, -1)
				// give x = (0, 1, 0).
				const Eigen::Vector3d z(-std::cos(a), -std::sin(a), 0), y(0, 0, -1);
				R.row(0) = y.cross(z);
				R.row(1) = y;
				R.row(2) = z;
				Matrix3x4d Rt;
				// The translation is -R times the camera centre, which puts the world origin at
				// depth 500 on the optical axis. In each frame the origin therefore projects to
				// the principal point (34, 22).
				Rt << R, -R * (500.0 * Eigen::Vector3d(std::cos(a), std::sin(a), 0));
				run.push_back(K * Rt);
			}
			return run;
		}

		/// Scale and sign removed: unit Frobenius norm, largest-magnitude entry positive.
		Eigen::MatrixXd normalised(const Eigen::MatrixXd& m)
		{
			// A projection matrix is defined only up to a non-zero factor, so P, 2P and -P all
			// have to give the same result here. The matrix must not be zero.
			Eigen::Index r, c;
			m.cwiseAbs().maxCoeff(&r, &c);
			return m / (m.norm() * (m(r, c) < 0 ? -1.0 : 1.0));
		}

		/// The legacy geometry's settings as a flat list of (key, text), in the order written.
		std::vector<std::pair<std::string, std::string>> keysOf(const Properties& p)
		{
			std::vector<std::pair<std::string, std::string>> keys;
			for (const std::string& k : p.paramNames())
			{
				// Reading each value as text makes settings of different types comparable in one
				// list.
				std::string v;
				p.param(k, v);
				keys.emplace_back(k, v);
			}
			return keys;
		}

		// Creates the set and the matrix file anew for each test. The helper path, geometry(),
		// m_data and m_file are public because the case table reaches them through a reference to
		// this class, and a test class derived from it may not use protected members that way.
		class ConeBeamGeometryAlgorithmTest : public ScratchFolderTest
		{
		public:
			using ScratchFolderTest::path;

		protected:
			void SetUp() override
			{
				// Has to come first, since the matrix file below is written into the folder held
				// in m_dir.
				ScratchFolderTest::SetUp();
				m_data = TestSets::makeProjections(kConeBeamGeometryAlgorithmTestFrames, kConeBeamGeometryAlgorithmTestW, kConeBeamGeometryAlgorithmTestH, 0.5);
				std::ofstream out(m_dir / "P_CV.txt");
				// 17 significant digits bring a double back unchanged from text, which the 1e-9
				// comparison of the matrices relies on.
				out << std::setprecision(17);
				for (const Matrix3x4d& P : circularRun())
				{
					// One camera per line, row by row: k = 7 is row 1, column 3. The stream closes
					// at the end of SetUp, so the file is complete before a test reads it.
					for (int k = 0; k < 12; ++k)
						out << " " << P(k / 4, k % 4);
					out << "\n";
				}
				m_file = path("P_CV.txt");
			}

		public:
			// Looks the geometry up on each call, so it follows m_data when ConfigurationCases
			// replaces the set. A reference kept across that replacement would dangle.
			ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(*m_data).geometry(); }

			std::unique_ptr<SharedImageSet> m_data;
			std::string m_file;
		};
	}

	// A matrix file named by "matrices" is loaded into the projection set's geometry: every frame's matrix is
	// the file's camera, and the circle fitted to them gives the distances the cameras were made with.
	TEST_F(ConeBeamGeometryAlgorithmTest, MatrixFileLoadsIntoTheGeometry)
	{
		ConeBeamGeometryAlgorithm alg(*m_data);
		// Comparing addresses shows that the algorithm works on the set's own geometry and not on
		// a copy, so the set has to outlive it.
		EXPECT_EQ(alg.geometry(), &geometry());
		EXPECT_EQ(alg.data(), m_data.get());
		Properties p;
		p.setParam("matrices", m_file);
		// Loading happens here; compute is not needed.
		alg.configure(&p);
		EXPECT_EQ(alg.matrices(), m_file);

		const ConeBeamGeometry& G = geometry();
		ASSERT_TRUE(G.m_useMatrices);
		ASSERT_EQ(G.m_projMatrices.size(), size_t(kConeBeamGeometryAlgorithmTestFrames));
		const std::vector<Matrix3x4d> run = circularRun();
		for (int i = 0; i < kConeBeamGeometryAlgorithmTestFrames; ++i)
		{
			SCOPED_TRACE(i);
			// Converts the stored OpenGL matrix back to the pixel convention of the file, which
			// needs the image size. Scale and sign may change on the way, so both sides are
			// normalised before comparing.
			const Eigen::MatrixXd loaded =
				ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G.matrix(i, kConeBeamGeometryAlgorithmTestFrames), kConeBeamGeometryAlgorithmTestW, kConeBeamGeometryAlgorithmTestH);
			EXPECT_TRUE(normalised(loaded).isApprox(normalised(run[size_t(i)]), 1e-9)) << loaded << "\n\n" << run[size_t(i)];
		}
		// The distances come from a circle fitted to the cameras, not from the file directly,
		// hence the tolerance of 0.5 in place of equality.
		EXPECT_NEAR(G.m_pars[ConeBeamGeometry::SourceDetDistance], 1000.0, 0.5);
		EXPECT_NEAR(G.m_pars[ConeBeamGeometry::SourcePatDistance], 500.0, 0.5);
	}

	// The cases of reading and writing the configuration, each on a fresh projection set.
	TEST_F(ConeBeamGeometryAlgorithmTest, ConfigurationCases)
	{
		// The check gets the fixture as an argument, because the table's lambdas capture nothing.
		struct Case
		{
			const char* name;
			std::function<void(ConeBeamGeometryAlgorithmTest&)> check;
		};
		const Case cases[] = {
			{"compute changes nothing, not even the status",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometryAlgorithm alg(*t.m_data);
				 alg.p_width = 7;
				 // A copy, not a reference: the geometry is edited in place, and a reference would
				 // show the same values before and after.
				 const ConeBeamGeometry before = t.geometry();
				 Properties settingsBefore;
				 alg.configuration(&settingsBefore);
				 alg.compute();
				 EXPECT_EQ(alg.status(), Algorithm::Unknown);
				 EXPECT_EQ(alg.p_width.value(), 7);
				 EXPECT_EQ(t.geometry().m_pars, before.m_pars);
				 EXPECT_TRUE(t.geometry().m_projMatrices.empty());
				 EXPECT_EQ(t.m_data->size(), kConeBeamGeometryAlgorithmTestFrames);
				 Properties settingsAfter;
				 alg.configuration(&settingsAfter);
				 EXPECT_EQ(keysOf(settingsAfter), keysOf(settingsBefore));
			 }},
			{"an empty \"matrices\" empties the text and loads nothing",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometryAlgorithm alg(*t.m_data);
				 Properties load;
				 load.setParam("matrices", t.m_file);
				 alg.configure(&load);
				 // Emptied by hand so that a second load would be visible: the list stays empty
				 // only if the file is not read again.
				 t.geometry().m_projMatrices.clear();
				 Properties empty;
				 empty.setParam("matrices", std::string());
				 // Created after the first load, so that messages from that load do not count.
				 LogRecorder log;
				 alg.configure(&empty);
				 EXPECT_EQ(alg.matrices(), "");
				 EXPECT_TRUE(t.geometry().m_projMatrices.empty());
				 EXPECT_EQ(log.count("CT.ProjectionMatrixIoAlgorithm"), 0u);
			 }},
			{"a configuration without \"matrices\" keeps the text and loads nothing",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometryAlgorithm alg(*t.m_data);
				 Properties load;
				 load.setParam("matrices", t.m_file);
				 alg.configure(&load);
				 t.geometry().m_projMatrices.clear();
				 Properties other;
				 other.setParam("sourcePatDistance", 640.0);
				 LogRecorder log;
				 alg.configure(&other);
				 // An absent key and an empty one differ: absent keeps the file name, empty clears
				 // it. The other keys in the configuration are applied all the same.
				 EXPECT_EQ(alg.matrices(), t.m_file);
				 EXPECT_TRUE(t.geometry().m_projMatrices.empty());
				 EXPECT_EQ(t.geometry().m_pars[ConeBeamGeometry::SourcePatDistance], 640.0);
				 EXPECT_EQ(log.count("CT.ProjectionMatrixIoAlgorithm"), 0u);
			 }},
			{"a bare geometry never reads \"matrices\" and writes it empty",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometry bare;
				 // Constructed from a geometry alone there is no projection set, so data() is null
				 // and "matrices" is ignored, while the geometry's keys work as usual.
				 ConeBeamGeometryAlgorithm alg(&bare);
				 EXPECT_EQ(alg.data(), nullptr);
				 Properties p;
				 p.setParam("matrices", t.m_file);
				 p.setParam("sourceDetDistance", 1234.0);
				 alg.configure(&p);
				 EXPECT_EQ(alg.matrices(), "");
				 EXPECT_TRUE(bare.m_projMatrices.empty());
				 EXPECT_EQ(bare.m_pars[ConeBeamGeometry::SourceDetDistance], 1234.0);
				 Properties written;
				 alg.configuration(&written);
				 // Filled beforehand so that a stored empty text can be told from a value that was
				 // never written.
				 std::string matrices = "unset";
				 ASSERT_TRUE(written.param("matrices", matrices));
				 EXPECT_EQ(matrices, "");
			 }},
			{"a bare geometry takes an embedding algorithm's start values through a configuration round trip",
			 [](ConeBeamGeometryAlgorithmTest&) {
				 ConeBeamGeometry bare;
				 ConeBeamGeometryAlgorithm alg(bare);
				 EXPECT_EQ(alg.geometry(), &bare);
				 Properties p;
				 // Starts from the complete written configuration and changes a few keys, so
				 // configure sees each key with its type as an embedding algorithm would pass it
				 // on.
				 alg.configuration(&p);
				 for (const char* key : {"sourceDetDistance", "sourcePatDistance", "detSizeX", "detSizeY", "angleRange",
						  "angleStart", "reconOffsetX", "useMatrices", "matrices"})
					 EXPECT_TRUE(p.contains(key)) << key;
				 // Distances as doubles, detector size and angle range as ints: each reaches the geometry.
				 p.setParam("sourceDetDistance", 1200.0);
				 p.setParam("sourcePatDistance", 700.0);
				 p.setParam("detSizeX", 400);
				 p.setParam("detSizeY", 400);
				 p.setParam("angleRange", 30);
				 alg.configure(&p);
				 EXPECT_EQ(bare.m_pars[ConeBeamGeometry::SourceDetDistance], 1200.0);
				 EXPECT_EQ(bare.m_pars[ConeBeamGeometry::SourcePatDistance], 700.0);
				 EXPECT_EQ(bare.m_pars[ConeBeamGeometry::DetSizeX], 400.0);
				 EXPECT_EQ(bare.m_pars[ConeBeamGeometry::DetSizeY], 400.0);
				 EXPECT_EQ(bare.m_pars[ConeBeamGeometry::AngleRange], 30.0);
				 Properties again;
				 alg.configuration(&again);
				 double distance = 0.0;
				 ASSERT_TRUE(again.param("sourceDetDistance", distance));
				 EXPECT_EQ(distance, 1200.0);
			 }},
			{"the geometry's keys and \"matrices\", on one level, without the own keys",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometryAlgorithm alg(*t.m_data);
				 Properties load;
				 load.setParam("matrices", t.m_file);
				 alg.configure(&load);
				 Properties written;
				 alg.configuration(&written);
				 Properties geometryAlone;
				 t.geometry().configuration(&geometryAlone);
				 // The settings tree keeps its keys in key order, so the order of writing is not seen here.
				 auto expected = keysOf(geometryAlone);
				 expected.emplace_back("matrices", t.m_file);
				 std::sort(expected.begin(), expected.end());
				 auto got = keysOf(written);
				 std::sort(got.begin(), got.end());
				 EXPECT_EQ(got, expected);
				 EXPECT_TRUE(written.subPropertiesAll().empty());
				 for (const char* own : {"width", "height", "frames"})
					 EXPECT_FALSE(written.contains(own)) << own;
			 }},
			{"stored keys override what the matrix file set",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometryAlgorithm alg(*t.m_data);
				 Properties p;
				 // Both keys contradict what loading sets: the fit gives about 500 and switches
				 // the matrices on. Ending with 777 and false proves that the file is loaded first
				 // and the keys are read after it; the other order would lose them.
				 p.setParam("sourcePatDistance", 777.0);
				 p.setParam("useMatrices", false);
				 p.setParam("matrices", t.m_file);
				 alg.configure(&p);
				 EXPECT_EQ(t.geometry().m_projMatrices.size(), size_t(kConeBeamGeometryAlgorithmTestFrames)); // the file was loaded
				 EXPECT_EQ(t.geometry().m_pars[ConeBeamGeometry::SourcePatDistance], 777.0);
				 EXPECT_FALSE(t.geometry().m_useMatrices);
				 // Keys the configuration does not hold keep what the file's fit set.
				 EXPECT_NEAR(t.geometry().m_pars[ConeBeamGeometry::SourceDetDistance], 1000.0, 0.5);
			 }},
			{"a missing file is the loader's error; the keys are still read",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 ConeBeamGeometryAlgorithm alg(*t.m_data);
				 Properties p;
				 p.setParam("sourcePatDistance", 321.0);
				 p.setParam("matrices", t.path("missing.txt"));
				 LogRecorder log;
				 alg.configure(&p);
				 EXPECT_TRUE(log.contains(4, "CT.ProjectionMatrixIoAlgorithm", "This input file does not exist: " + t.path("missing.txt")));
				 // The name is kept although loading failed, so writing the configuration again
				 // does not lose it.
				 EXPECT_EQ(alg.matrices(), t.path("missing.txt"));
				 EXPECT_TRUE(t.geometry().m_projMatrices.empty());
				 EXPECT_EQ(t.geometry().m_pars[ConeBeamGeometry::SourcePatDistance], 321.0);
			 }},
			{"a set without cone-beam metadata (not offered by the catalogue) gives no geometry and an error",
			 [](ConeBeamGeometryAlgorithmTest& t) {
				 SharedImageSet plain(MemImage::create(ImageDescriptor(PixelType::Float, kConeBeamGeometryAlgorithmTestW, kConeBeamGeometryAlgorithmTestH)));
				 // The error comes from the constructor, so the recorder has to exist before the
				 // algorithm does.
				 LogRecorder log;
				 ConeBeamGeometryAlgorithm alg(plain);
				 EXPECT_EQ(alg.geometry(), nullptr);
				 EXPECT_EQ(log.count("CT.ConeBeamGeometryAlgorithm"), 1u);
				 Properties p;
				 p.setParam("matrices", t.m_file);
				 alg.configure(&p);
				 EXPECT_EQ(alg.matrices(), "");
				 // Neither the constructor nor configure may attach metadata to a set that came
				 // without it.
				 EXPECT_TRUE(plain.components().empty());
			 }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			// Changes made by one case must not reach the next, so each starts with a new set. The
			// algorithm of the previous case ended with its lambda, so nothing refers to the old
			// one any more. The matrix file from SetUp is shared, as the cases only read it.
			m_data = TestSets::makeProjections(kConeBeamGeometryAlgorithmTestFrames, kConeBeamGeometryAlgorithmTestW, kConeBeamGeometryAlgorithmTestH, 0.5);
			c.check(*this);
		}
	}

	// The catalogue's entry "ConeBeamGeometry" carries its own test: one X-ray set of cone-beam data.
	TEST_F(ConeBeamGeometryAlgorithmTest, CatalogueEntryTestsAndCreates)
	{
		CTAlgorithmFactory catalogue;
		const AlgorithmFactory::Descriptor* entry = catalogue.algorithmDescriptor("CT.ConeBeamGeometry");
		ASSERT_NE(entry, nullptr);
		EXPECT_EQ(entry->name, "CT;Legacy;Cone-beam Geometry");
		// Two entries with similar ids exist. The class ConeBeamGeometryAlgorithm belongs to
		// "CT.ConeBeamGeometry", while the id that spells out the class name leads to a different
		// entry, "CT;Geometry".
		EXPECT_EQ(catalogue.algorithmId<ConeBeamGeometryAlgorithm>(), "CT.ConeBeamGeometry");
		ASSERT_NE(catalogue.algorithmDescriptor("CT.ConeBeamGeometryAlgorithm"), nullptr);
		EXPECT_EQ(catalogue.algorithmDescriptor("CT.ConeBeamGeometryAlgorithm")->name, "CT;Geometry");

		auto second = TestSets::makeProjections(3);
		auto single = TestSets::makeProjections(1);
		auto plainXRay = std::make_unique<SharedImageSet>();
		for (int i = 0; i < 2; ++i)
			plainXRay->add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 6)));
		// Given the X-ray modality so that the missing cone-beam metadata is the only reason left
		// to refuse it.
		plainXRay->setModality(Data::XRay);
		auto volume = std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4)));
		volume->setModality(Data::CT);
		// The pointers are borrowed from the unique_ptrs above and from the fixture, which outlive
		// the table.
		struct Row
		{
			const char* name;
			std::vector<Data*> data;
			bool fits;
		};
		const Row rows[] = {
			{"one cone-beam set of frames", {m_data.get()}, true},
			{"one cone-beam 2-D image", {single.get()}, true},
			{"an empty list", {}, false},
			{"two inputs", {m_data.get(), second.get()}, false},
			{"an X-ray set that is not cone-beam data", {plainXRay.get()}, false},
			{"a CT volume", {volume.get()}, false},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.name);
			const DataList list(row.data);
			LogRecorder log;
			// The test and the creation are checked separately and must agree: an input that does
			// not fit gives a null pointer, and without any log message, since being refused is a
			// normal answer here.
			EXPECT_EQ(entry->test(list), row.fits);
			std::unique_ptr<Algorithm> made = entry->create(list);
			ASSERT_EQ(made != nullptr, row.fits);
			EXPECT_EQ(log.count(), 0u);
			if (made)
			{
				auto* alg = dynamic_cast<ConeBeamGeometryAlgorithm*>(made.get());
				ASSERT_NE(alg, nullptr);
				EXPECT_EQ(alg->data(), row.data[0]);
				// The cast holds because both fitting rows contain a SharedImageSet. The created
				// algorithm must refer to the geometry inside that set.
				EXPECT_EQ(alg->geometry(), &ConeBeamMetadata::get(*static_cast<SharedImageSet*>(row.data[0])).geometry());
				// Only the last part of the entry's name, after the "CT;Legacy;" path, arrives in
				// the created algorithm.
				EXPECT_EQ(made->factoryInfo().name, "Cone-beam Geometry");
			}
		}
	}
}
