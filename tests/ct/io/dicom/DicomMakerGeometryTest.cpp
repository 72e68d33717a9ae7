// The maker conventions of the X-ray positioning module: one synthetic file per row, loaded through the
// series loader, with the geometry, the pixels, the recorded errors and the log lines it must give.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/io/dicom/XrayPositioning.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/io/dicom/DicomConeBeamFixture.h"
#include "tests/host/dicom/DicomTestFiles.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Dicom::Testing::TestInstance;
using CT::Testing::DicomConeBeam;
using CT::Testing::geometryOf;
using Par = ConeBeamGeometry::Par;

namespace
{
	// The UID each row's instance is constructed with, the helical rows included, so the cases
	// differ only in the elements that a row writes and in its pixel size.
	const char* const kDicomMakerGeometryTestRF = "1.2.840.10008.5.1.4.1.1.12.2";

	// ----- writing the private elements -----

	void putBytes(TestInstance& t, uint16_t group, uint16_t element, const std::string& bytes)
	{
		// The tag carries its VR explicitly, since a private number alone does not settle it.
		// DCMTK copies the bytes and replaces an element already in the dataset, so a row can
		// overwrite what a shared writer put there.
		t.dataset().putAndInsertUint8Array(DcmTag(group, element, EVR_OB), reinterpret_cast<const Uint8*>(bytes.data()),
										   unsigned(bytes.size()));
	}

	/// Floats as the bytes of an OB value, in the machine's byte order.
	void putFloats(TestInstance& t, uint16_t group, uint16_t element, const std::vector<float>& values)
	{
		// The string is sized first and then filled as raw memory. One float gives an element of 4
		// bytes, and the pair {5, 2.5} gives one of 8.
		std::string bytes(values.size() * sizeof(float), '\0');
		std::memcpy(bytes.data(), values.data(), bytes.size());
		putBytes(t, group, element, bytes);
	}

	// The same as putFloats for one 8-byte value. It lets a row put a double into an element that
	// writeHelical fills with a 4-byte float.
	void putDouble(TestInstance& t, uint16_t group, uint16_t element, double value)
	{
		std::string bytes(sizeof(double), '\0');
		std::memcpy(bytes.data(), &value, sizeof(double));
		putBytes(t, group, element, bytes);
	}

	// Writes decimal text, with several values separated by backslashes. With an item the element
	// goes into that sequence item; the rows that write plain elements leave it null.
	void putDS(TestInstance& t, uint16_t group, uint16_t element, const std::string& value, DcmItem* item = nullptr)
	{
		t.set(DcmTag(group, element, EVR_DS), value, item);
	}

	// Builds a multi-valued DICOM text, so {1.5, -2, -900} becomes 1.5\-2\-900.
	std::string join(const std::vector<double>& values)
	{
		std::ostringstream text;
		// 17 significant digits bring each double back unchanged, so the expected cameras can be
		// worked out from the same numbers that were written.
		text.precision(17);
		for (size_t i = 0; i < values.size(); ++i)
			text << (i ? "\\" : "") << values[i];
		return text.str();
	}

	// ----- the pixels -----

	/// Frame f holds x + W·y + W·H·f at pixel (x, y): every pixel of the file differs.
	std::vector<int> distinctPixels(int width, int height, int frames)
	{
		// The value is the running index, so a wrong column, row or frame shows up as a wrong
		// number. The largest set in the table, 1764 × 2 × 2, ends at 7055 and fits the 16 bits
		// that writeRow asks for.
		std::vector<int> values(size_t(width * height * frames));
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = int(i);
		return values;
	}

	// What loading is expected to do to the pixel order. Each formula gives the written pixel that
	// an output pixel comes from, which is the direction expectPixels works in.
	enum class Pixels
	{
		Same,
		Mirrored,           ///< out(x, y) = in(W − 1 − x, y)
		CroppedAndMirrored, ///< out(x, y) = in(W − 17 − x, 16 + y), 32 pixels fewer on each axis
		Turned              ///< a quarter turn clockwise: out(x, y) = in(y, H − 1 − x), width and height swapped
	};

	/// The written value v of each pixel, loaded as slope · v + intercept.
	void expectPixels(const SharedImageSet& set, Pixels effect, int width, int height, double slope = 1.0,
					  double intercept = 0.0)
	{
		// The frame count comes from the set itself, so the caller has to compare it with the row
		// first; a set with too few frames would otherwise pass here.
		for (int f = 0; f < set.size(); ++f)
		{
			const MemImage* image = set.mem(f);
			ASSERT_NE(image, nullptr);
			int w = width, h = height;
			if (effect == Pixels::CroppedAndMirrored)
				w -= 32, h -= 32;
			// 6 × 4 pixels come back as 4 × 6. The written width and height stay as they are,
			// because the source index below still needs them.
			if (effect == Pixels::Turned)
				std::swap(w, h);
			ASSERT_EQ(image->width(), w) << "frame " << f;
			ASSERT_EQ(image->height(), h) << "frame " << f;
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					// Steps back from the output pixel to the written one. Cropping 48 × 40 leaves
					// 16 × 8: x = 0 reads column 31, x = 15 reads column 16, and the rows read are
					// 16 to 23. Turning 6 × 4 reads column 0, row 3 for output (0, 0) and column
					// 5, row 0 for output (3, 5).
					int sx = x, sy = y;
					if (effect == Pixels::Mirrored)
						sx = width - 1 - x;
					else if (effect == Pixels::CroppedAndMirrored)
						sx = width - 17 - x, sy = 16 + y;
					else if (effect == Pixels::Turned)
						sx = y, sy = height - 1 - x;
					// Exact comparison works because the values are small integers. With slope 2
					// and intercept −1000, written pixel 47 has to come back as −906.
					ASSERT_EQ(image->valueDouble(size_t(x + w * y)), slope * (sx + width * sy + width * height * f) + intercept)
						<< "frame " << f << " pixel " << x << ", " << y;
				}
		}
	}

	// ----- the camera oracle -----

	/// The camera of the frame's stored matrices has its centre at the source, and each detector corner
	/// lands on a different corner of the image (normalised device coordinates ±1).
	void expectCamera(const ConeBeamGeometry& g, int frame, const Eigen::Vector3d& source,
					  const std::array<Eigen::Vector3d, 4>& corners)
	{
		SCOPED_TRACE("camera of frame " + std::to_string(frame));
		// The matrix lists may be empty when no pose was stored, so both sizes are checked before
		// they are indexed.
		ASSERT_GT(g.m_projMatrices.size(), size_t(frame));
		ASSERT_GT(g.m_modelViewMatrices.size(), size_t(frame));
		// The product takes a world point straight to clip coordinates, so the check does not
		// depend on how the loader splits the camera between the two matrices.
		const Eigen::Matrix4d clip = g.m_projMatrices[size_t(frame)] * g.m_modelViewMatrices[size_t(frame)];
		ASSERT_TRUE(clip.allFinite());
		// Leaving out the depth row gives a 3 × 4 camera matrix. Its null space is the one point
		// for which x, y and w all become 0, which is the centre of projection.
		Eigen::Matrix<double, 3, 4> rays;
		rays << clip.row(0), clip.row(1), clip.row(3);
		// The kernel vector is known only up to a factor, hence the division by its fourth
		// component before it is compared with the source.
		const Eigen::Vector4d centre = Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>>(rays).kernel().col(0);
		// The tolerance grows with the distance of the source: about 1e-4 for a source 100 away
		// and about 1e-3 for one 900 away.
		EXPECT_LT((centre.head<3>() / centre[3] - source).norm(), 1e-6 * (1.0 + source.norm()));
		// Collects the sign pair of each projected corner. Four different pairs mean that the
		// outline fills the image without folding over; which corner lands where is left open, so
		// a mirrored image passes as well.
		std::set<std::pair<int, int>> seen;
		for (const Eigen::Vector3d& corner : corners)
		{
			// The division by w turns clip coordinates into normalised device coordinates, where
			// the image borders lie at ±1.
			const Eigen::Vector4d c = clip * corner.homogeneous();
			const Eigen::Vector2d ndc(c[0] / c[3], c[1] / c[3]);
			EXPECT_NEAR(std::abs(ndc.x()), 1.0, 1e-7) << corner.transpose();
			EXPECT_NEAR(std::abs(ndc.y()), 1.0, 1e-7) << corner.transpose();
			seen.insert({ndc.x() > 0 ? 1 : -1, ndc.y() > 0 ? 1 : -1});
		}
		EXPECT_EQ(seen.size(), 4u);
	}

	/// The corners of a rectangle with its centre, half-width vector and half-height vector.
	std::array<Eigen::Vector3d, 4> rectangle(const Eigen::Vector3d& m, const Eigen::Vector3d& halfWidth,
											 const Eigen::Vector3d& halfHeight)
	{
		// The order runs round the outline: top-left, top-right, bottom-right, bottom-left.
		// writeCornerElements picks corners by these indices, so the two have to change together.
		return {m - halfWidth + halfHeight, m + halfWidth + halfHeight, m + halfWidth - halfHeight,
				m - halfWidth - halfHeight};
	}

	// ----- the files of the private-pose rows: 48 × 40 pixels, three frames -----

	constexpr int kPoseWidth = 48, kPoseHeight = 40, kPoseFrames = 3;
	// The outline shrinks with the crop of 16 pixels on each side, on each axis by its own share.
	constexpr double kShrinkX = 1.0 - 32.0 / kPoseWidth, kShrinkY = 1.0 - 32.0 / kPoseHeight;
	// Detector Element Spacing "0.2\0.3" (row, column): 14.4 mm wide and 8 mm high before the crop.
	constexpr double kPoseDetW = kPoseWidth * 0.3, kPoseDetH = kPoseHeight * 0.2;

	// Each frame gets its own shift and turn: frame 0 sits at (0, −5, 300) turned by 0.3 rad,
	// frame 2 at (20, −5, 300) turned by 0.7 rad. A loader that mixed up the frames or reused one
	// item would miss the expected camera.
	Eigen::Matrix4d itemPose(int frame)
	{
		Eigen::Affine3d pose = Eigen::Translation3d(10.0 * frame, -5.0, 300.0) *
							   Eigen::AngleAxisd(0.3 + 0.2 * frame, Eigen::Vector3d(1, 2, 0.5).normalized());
		return pose.matrix();
	}
	// Given in the item's own coordinates, like the detector outline; the frame's pose takes both
	// to the world.
	const Eigen::Vector3d kItemSource(1.5, -2.0, -900.0);

	void writePoseItems(TestInstance& t, bool complete)
	{
		// One item per frame, appended in frame order, which is how expectItemCameras pairs them
		// up again.
		for (int f = 0; f < kPoseFrames; ++f)
		{
			DcmItem* item = t.appendItem(DcmTag(0x0029, 0x10FF, EVR_SQ));
			// Eigen stores matrices by column unless told otherwise. The row-major copy makes
			// data() run along the rows, so the shift is written as values 4, 8 and 12; without
			// the copy the transposed matrix would be written.
			const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> pose = itemPose(f);
			putDS(t, 0x0029, 0x1004, join(std::vector<double>(pose.data(), pose.data() + 16)), item);
			// An incomplete item holds a source of two values, which counts as missing.
			putDS(t, 0x0029, 0x1002, complete ? join({kItemSource.x(), kItemSource.y(), kItemSource.z()}) : "1\\2", item);
		}
	}

	// Works out the expected cameras from itemPose and kItemSource, the same inputs that
	// writePoseItems stores, without reading anything back from the file.
	void expectItemCameras(const SharedImageSet& set)
	{
		const ConeBeamGeometry& g = geometryOf(set);
		ASSERT_EQ(g.m_projMatrices.size(), size_t(kPoseFrames));
		for (int f = 0; f < kPoseFrames; ++f)
		{
			const Eigen::Affine3d pose(itemPose(f));
			// The outline is centred on the item's origin and already shrunk by the crop: 14.4 mm
			// / 3 = 4.8 mm wide and 8 mm / 5 = 1.6 mm high, which is 16 · 0.3 by 8 · 0.2.
			std::array<Eigen::Vector3d, 4> corners = rectangle(Eigen::Vector3d::Zero(), {kShrinkX * kPoseDetW / 2, 0, 0},
															   {0, kShrinkY * kPoseDetH / 2, 0});
			for (Eigen::Vector3d& c : corners)
				c = pose * c;
			expectCamera(g, f, pose * kItemSource, corners);
		}
	}

	// The corner elements: a tilted rectangle 60 mm wide and 50 mm high around (5, −3, 200).
	const Eigen::Vector3d kCornerCentre(5.0, -3.0, 200.0);
	// Half of the 60 mm width. The two half vectors are at right angles, so their sums and
	// differences span a true rectangle.
	const Eigen::Vector3d kCornerHalfWidth(30.0, 0.0, 0.0);
	// Tilted by 0.4 rad about the x axis. The sine and cosine share the factor 25, so the length
	// stays half of the 50 mm height.
	const Eigen::Vector3d kCornerHalfHeight(0.0, 25.0 * std::cos(0.4), 25.0 * std::sin(0.4));
	// 1000 mm from kCornerCentre along z, and not on the normal of the tilted detector.
	const Eigen::Vector3d kCornerSource(5.0, -3.0, -800.0);

	// Unlike the pose items, these elements describe one pose for the whole file, so
	// expectCornerCameras asks for the same camera on each frame.
	void writeCornerElements(TestInstance& t)
	{
		const auto c = rectangle(kCornerCentre, kCornerHalfWidth, kCornerHalfHeight);
		// Stored in the order top-left, bottom-left, top-right, bottom-right.
		std::vector<double> values;
		// Turns the order of rectangle() into the stored one: index 0 is top-left, 3 bottom-left,
		// 1 top-right and 2 bottom-right. Three coordinates each make the 12 values of the
		// element.
		for (int i : {0, 3, 1, 2})
			values.insert(values.end(), c[size_t(i)].data(), c[size_t(i)].data() + 3);
		putDS(t, 0x0029, 0x1000, join(values));
		putDS(t, 0x0029, 0x1001, join({kCornerSource.x(), kCornerSource.y(), kCornerSource.z()}));
	}

	void expectCornerCameras(const SharedImageSet& set)
	{
		// The outline shrinks about its centre, from 60 × 50 mm to 20 × 10 mm. The row with the
		// switch off uses this check too, so it expects the shrunk outline although its pixels
		// stay whole.
		const auto corners = rectangle(kCornerCentre, kShrinkX * kCornerHalfWidth, kShrinkY * kCornerHalfHeight);
		for (int f = 0; f < kPoseFrames; ++f)
			expectCamera(geometryOf(set), f, kCornerSource, corners);
	}

	// The camera expected when no usable pose is in the file: the source at z = −100 and the
	// detector centred at z = 100, the same for each frame. Only the outline's size, 4.8 × 1.6 mm,
	// still comes from the file.
	void expectDefaultCameras(const SharedImageSet& set)
	{
		const auto corners = rectangle({0, 0, 100}, {kShrinkX * kPoseDetW / 2, 0, 0}, {0, kShrinkY * kPoseDetH / 2, 0});
		for (int f = 0; f < kPoseFrames; ++f)
			expectCamera(geometryOf(set), f, {0, 0, -100}, corners);
	}

	// Writes the geometry as text inside OW elements. With complete false only the last element is
	// left out, which is enough for the row that expects none of these values to be used.
	void writeTextGeometry(TestInstance& t, bool complete)
	{
		// The first value goes with the detector's x axis here: the rows expect 1023 · 0.1 = 102.3
		// for its width and 511 · 0.2 = 102.2 for its height.
		putDS(t, 0x0019, 0x1014, "0.1\\0.2");
		t.setWords(DcmTag(0x0019, 0x100C, EVR_OW), "0");
		t.setWords(DcmTag(0x0019, 0x100D, EVR_OW), "1023");
		t.setWords(DcmTag(0x0019, 0x100E, EVR_OW), "0");
		t.setWords(DcmTag(0x0019, 0x100F, EVR_OW), "511");
		t.setWords(DcmTag(0x0019, 0x1011, EVR_OW), "2.5");
		// The row with all elements expects this value unchanged as ReconRotX, while the next two
		// change sign: 30 becomes an AngleStart of −30 and 4 a ReconOffsetX of −4.
		t.setWords(DcmTag(0x0019, 0x110C, EVR_OW), "12");
		t.setWords(DcmTag(0x0019, 0x110D, EVR_OW), "30");
		t.setWords(DcmTag(0x0019, 0x110E, EVR_OW), "4");
		if (complete)
			t.setWords(DcmTag(0x0019, 0x110F, EVR_OW), "-6");
	}

	// ----- the helical rows: 6 × 4 pixels turned to 4 × 6, two frames -----

	void writeHelical(TestInstance& t)
	{
		// A pitch factor other than 0 is what selects the helical case; one row writes 0 over it
		// to show that the private elements alone do not.
		t.dataset().putAndInsertFloat64(DCM_SpiralPitchFactor, 1.5);
		putFloats(t, 0x7029, 0x1002, {0.5f});  // transverse spacing
		putFloats(t, 0x7029, 0x1006, {0.25f}); // axial spacing
		// The turn about z in radians, and below it the shift along z. Together they make the iso
		// matrix that expectHelicalMatrices builds.
		putFloats(t, 0x7031, 0x1001, {0.3f});
		putFloats(t, 0x7031, 0x1002, {12.5f});
		// The source-to-patient distance f3, with the source-to-detector distance f4 = 1000 in the
		// next element.
		putFloats(t, 0x7031, 0x1003, {600.0f});
		putFloats(t, 0x7031, 0x1031, {1000.0f});
		// A sideways shift of 3 and a radial one of 40. The radial one lengthens both distances: F
		// = 1000 + 40 = 1040, and the source ends up 600 + 40 = 640 from the axis.
		putFloats(t, 0x7033, 0x100C, {3.0f});
		putFloats(t, 0x7033, 0x100D, {40.0f});
		// The central pixel, counted on the turned 4 × 6 frame. Its distance from the middle gives
		// the centre offset: (5 − 2) · 0.5 = 1.5 and (2.5 − 3) · 0.25 = −0.125.
		putFloats(t, 0x7031, 0x1033, {5.0f, 2.5f});
	}

	/// Worked out by hand for the floats above: detector 2 × 1.5 mm, centre offset (1.5, −0.125) mm,
	/// F = 1040, near = 520, flat: left 1.75, right 2.75, top −0.4375, bottom 0.3125.
	Eigen::Matrix4d helicalProjection(bool cylindrical)
	{
		// The usual frustum matrix with near 520 and far 1040. With right − left = 1, entry (0, 0)
		// is 2 · 520 / 1 = 1040. Top − bottom is −0.75, which makes entry (1, 1) negative and
		// gives −0.125 / −0.75 = 1/6 for entry (1, 2).
		Eigen::Matrix4d p = Eigen::Matrix4d::Zero();
		p(0, 0) = 1040.0;
		// On the detector plane the flat outline is centred at 3 + 1.5 = 4.5. The cylindrical one
		// is centred at 3, because its 1.5 is kept in the curved offsets of the detector component
		// instead.
		p(0, 2) = cylindrical ? 3.0 : 4.5; // cylindrical: left 1, right 2
		p(1, 1) = -1040.0 / 0.75;
		p(1, 2) = 1.0 / 6.0;
		p(2, 2) = -3.0;
		p(2, 3) = -2080.0;
		p(3, 2) = -1.0;
		return p;
	}

	// Both frames are compared with the same matrices, since writeHelical stores one set of values
	// for the whole file.
	void expectHelicalMatrices(const SharedImageSet& set, bool cylindrical)
	{
		const ConeBeamGeometry& g = geometryOf(set);
		ASSERT_EQ(g.m_projMatrices.size(), 2u);
		ASSERT_EQ(g.m_modelViewMatrices.size(), 2u);
		ASSERT_EQ(g.m_frameIsoMatrices.size(), 2u);
		// (x, y, z) → (y + 3, z, x − 640): the turns about −y and −z after the shift by f4 − f3 = 400.
		Eigen::Matrix4d v;
		// The source at (640, −3, 0) lands on the origin of the eye space, and a point at x = −400
		// lands at depth −1040, the F of the projection.
		v << 0, 1, 0, 3, 0, 0, 1, 0, 1, 0, 0, -640, 0, 0, 0, 1;
		Eigen::Matrix4d iso = Eigen::Matrix4d::Identity();
		iso.topLeftCorner<2, 2>() << std::cos(0.3), -std::sin(0.3), std::sin(0.3), std::cos(0.3);
		iso(2, 3) = 12.5;
		for (int f = 0; f < 2; ++f)
		{
			// isApprox measures against the norm of the whole matrix, about 2700, so the bound is
			// near 0.03. That still tells 3.0 from 4.5 in entry (0, 2). The other two matrices use
			// absolute bounds.
			EXPECT_TRUE(g.m_projMatrices[size_t(f)].isApprox(helicalProjection(cylindrical), 1e-5)) << g.m_projMatrices[size_t(f)];
			EXPECT_LT((g.m_modelViewMatrices[size_t(f)] - v).norm(), 1e-3) << g.m_modelViewMatrices[size_t(f)];
			EXPECT_LT((g.m_frameIsoMatrices[size_t(f)] - iso).norm(), 1e-5) << g.m_frameIsoMatrices[size_t(f)];
		}
		EXPECT_TRUE(g.m_useMatrices);
	}

	// The flat rows expect a null pointer here, so the cylindrical row asserts that the component
	// exists before it reads from it.
	const DetectorPropertiesDataComponent* detectorOf(const SharedImageSet& set)
	{
		return DetectorPropertiesDataComponent::get(set);
	}

	// ----- the table -----

	struct LogLine
	{
		// Level, category and text all have to match exactly for a row's expected line to count as
		// logged.
		int level;
		std::string category;
		std::string text;
	};

	// The rows fill this struct by position and leave the rest to the defaults. A field inserted
	// or moved changes what the later values of a row mean, so new fields belong at the end.
	struct Row
	{
		std::string name;
		int width = 10, height = 8, frames = 3;
		// Runs after the pixels are set, so it can add to the instance or replace elements of it.
		std::function<void(TestInstance&)> write = {};
		// Only the listed parameters are compared; one that a row does not list can have any
		// value.
		std::vector<std::pair<Par, double>> pars = {};
		std::vector<double> angles = {}; // empty: not checked
		Pixels pixels = Pixels::Same;
		// Each message has to be recorded with this tag. Further errors do not fail the row unless
		// absentErrors names them.
		std::vector<std::pair<std::string, Dicom::TagProxy>> errors = {};
		std::vector<std::string> absentErrors = {};
		std::vector<LogLine> logs = {};
		std::vector<std::string> absentLogs = {};
		std::function<void(const SharedImageSet&)> check = {};
		// The value of the flip-and-crop switch in force while the row is loaded.
		bool flipAndCrop = true;
		/// The rescale the pixels are loaded with.
		double slope = 1.0, intercept = 0.0;
	};

	// Has to stay above kNoSpacing, which copies it during start-up; constants of one source file
	// are initialised from top to bottom.
	const Dicom::TagProxy kSpacingTag(0x0018, 0x1164);
	const std::pair<std::string, Dicom::TagProxy> kNoSpacing{"No spacing information provided.", kSpacingTag};
	const std::string kCropLine = "Cropping and flipping ConeBeamData";

	// Builds the table afresh on each call. Both tests walk through it, so a new row is also cut
	// short and bit-flipped by the second one.
	std::vector<Row> rows()
	{
		std::vector<Row> r;

		// Case choice: the texts match with their letter case only.
		r.push_back({"other letter case selects no maker",
					 10, 8, 3,
					 [](TestInstance& t) {
						 // Holds each maker's name in the wrong case. The result is the plain
						 // treatment: angles keep their sign, the secondary angle 12 becomes
						 // ReconRotX, and the corner elements are ignored.
						 t.set(DCM_Manufacturer, "SIEMENS toshiba_mec ziehm eos IMAGING");
						 t.set(DCM_PositionerPrimaryAngle, "30").set(DCM_PositionerSecondaryAngle, "12");
						 writeCornerElements(t);
					 },
					 {{Par::ReconRotX, 12}, {Par::DetSizeX, 0}, {Par::ReconSize, 0}},
					 {30, 30, 30},
					 Pixels::Same,
					 {kNoSpacing},
					 {},
					 {},
					 {kCropLine},
					 [](const SharedImageSet& set) { EXPECT_TRUE(geometryOf(set).m_projMatrices.empty()); }});
		r.push_back({"a spiral pitch factor of 0 selects no helical case",
					 6, 4, 2,
					 [](TestInstance& t) {
						 writeHelical(t);
						 // Replaces the 1.5 from writeHelical while the other helical elements
						 // stay. The frame is then not turned, and its size comes from the
						 // ordinary spacing: 6 · 1 by 4 · 1.
						 t.dataset().putAndInsertFloat64(DCM_SpiralPitchFactor, 0.0);
						 t.set(DCM_ImagerPixelSpacing, "1\\1");
					 },
					 {{Par::DetSizeX, 6}, {Par::DetSizeY, 4}, {Par::ReconSize, 0}},
					 {},
					 Pixels::Same,
					 {},
					 {kNoSpacing.first}});

		// Increments added to the primary angle.
		r.push_back({"increment-adding case",
					 10, 8, 3,
					 [](TestInstance& t) {
						 t.set(DCM_Manufacturer, "TOSHIBA_MEC");
						 // A single increment counts once per frame and the sum is negated: −(30 +
						 // 2 · 5) = −40 on the last frame. The secondary angle takes its own
						 // increment once, 12 + 3 = 15.
						 t.set(DCM_PositionerPrimaryAngle, "30").set(DCM_PositionerPrimaryAngleIncrement, "5");
						 t.set(DCM_PositionerSecondaryAngle, "12").set(DCM_PositionerSecondaryAngleIncrement, "3");
						 t.set(DCM_FieldOfViewDimensions, "200");
					 },
					 {{Par::ReconRotX, 15}, {Par::DetSizeX, 200}, {Par::DetShearX, 0}},
					 {-30, -35, -40},
					 Pixels::Same,
					 {}});
		r.push_back({"increment-adding case, one increment per frame",
					 10, 8, 3,
					 [](TestInstance& t) {
						 t.set(DCM_Manufacturer, "TOSHIBA_MEC");
						 // With one increment per frame each is added to the start angle by
						 // itself: 30 + 3 = 33 on the last frame, where a running sum would give
						 // 36.
						 t.set(DCM_PositionerPrimaryAngle, "30").set(DCM_PositionerPrimaryAngleIncrement, "1\\2\\3");
						 t.set(DCM_FieldOfViewDimensions, "200");
					 },
					 {},
					 {-31, -32, -33},
					 Pixels::Same,
					 {}});

		// Mirrored pixels, fixed detector, negated angles, shear.
		r.push_back({"mirrored case",
					 10, 8, 3,
					 [](TestInstance& t) {
						 t.set(DCM_Manufacturer, "Siemens");
						 // The secondary increment acts as the shear angle here, tan(10°) · 1200 ≈
						 // 211.6, and the secondary angle 12 does not reach ReconRotX, which stays
						 // 0.
						 t.set(DCM_PositionerPrimaryAngle, "30").set(DCM_PositionerSecondaryAngleIncrement, "10");
						 t.set(DCM_PositionerSecondaryAngle, "12").set(DCM_DistanceSourceToDetector, "1200");
						 t.dataset().putAndInsertSint32(DcmTag(0x0021, 0x1017, EVR_SL), 785);
						 // Three entries for three frames, but not all equal, so the message about
						 // varying entries is due and the one about their number is not.
						 putDS(t, 0x0021, 0x1071, "1\\2\\1");
					 },
					 {{Par::DetSizeX, 381.92},
					  {Par::DetSizeY, 297.6},
					  {Par::ReconSize, 250},
					  {Par::SourcePatDistance, 785},
					  {Par::SourceDetDistance, 1200},
					  {Par::DetShearX, std::tan(10.0 * EIGEN_PI / 180.0) * 1200.0},
					  {Par::ReconRotX, 0}},
					 {-30, -30, -30},
					 Pixels::Mirrored,
					 {{"Detector rotation varies between frames, using first entry", {0x0021, 0x1071}}, kNoSpacing},
					 {"Invalid number of rotation entries, using first entry"}});
		r.push_back({"mirrored case without source-detector distance, two rotation entries for three frames",
					 10, 8, 3,
					 [](TestInstance& t) {
						 t.set(DCM_Manufacturer, "Siemens");
						 // Without a start angle the frames count from 0, giving 0, −5 and −10.
						 // The shear angle of 10 has no effect, since the distance it is
						 // multiplied by is 0.
						 t.set(DCM_PositionerPrimaryAngleIncrement, "5").set(DCM_PositionerSecondaryAngleIncrement, "10");
						 // Two entries for three frames also differ from each other, yet only the
						 // message about their number may appear.
						 putDS(t, 0x0021, 0x1071, "1\\2");
					 },
					 {{Par::DetShearX, 0}, {Par::SourcePatDistance, 0}},
					 {0, -5, -10},
					 Pixels::Mirrored,
					 {{"Invalid number of rotation entries, using first entry", {0x0021, 0x1071}}},
					 {"Detector rotation varies between frames, using first entry"}});

		// The biplanar standard geometry.
		const auto biplanar = [](const char* imageType) {
			// The pointer is captured by value and refers to a string literal, so it is still
			// valid when the row runs. A null pointer leaves Image Type out of the file.
			return [imageType](TestInstance& t) {
				t.set(DCM_Manufacturer, "EOS imaging");
				// The spacing is there to be ignored: the rows expect the fixed detector size,
				// whether the frame is 10 or 1764 pixels wide.
				t.set(DCM_ImagerPixelSpacing, "0.5\\0.25");
				if (imageType)
					t.set(DCM_ImageType, imageType);
			};
		};
		const auto planes = [](std::vector<Eigen::Vector3d> offsets) {
			// Captures the offsets by copy, because the check runs after rows() has returned. The
			// list needs one offset per frame.
			return [offsets](const SharedImageSet& set) {
				const ConeBeamGeometry& g = geometryOf(set);
				EXPECT_EQ(g.m_offsets, offsets);
				EXPECT_TRUE(g.m_useFanBeam);
				EXPECT_EQ(ConeBeamMetadata::get(set).i0(), 0.0);
				EXPECT_TRUE(g.isoMatrix().isApprox(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 180)), 1e-12));
			};
		};
		const std::vector<std::pair<Par, double>> standard = {
			{Par::SourceDetDistance, 1300}, {Par::SourcePatDistance, 952.5}, {Par::DetSizeX, 448.056}, {Par::DetSizeY, 1.0}};
		// Plane A is shifted along y and goes with the angle 0, plane B is shifted along x and
		// goes with −90.
		const Eigen::Vector3d planeA(0, -34.5, 0), planeB(-34.5, 0, 0);
		r.push_back({"biplanar frame 1764 wide without image type", 1764, 2, 2, biplanar(nullptr), standard, {-90, -90},
					 Pixels::Same, {}, {kNoSpacing.first}, {}, {}, planes({planeB, planeB})});
		r.push_back({"biplanar plane A", 10, 2, 1, biplanar("ORIGINAL\\PRIMARY\\BIPLANE A"), standard, {0}, Pixels::Same, {},
					 {}, {}, {}, planes({planeA})});
		// When the text names both planes, plane B wins.
		r.push_back({"biplanar text naming both planes", 10, 2, 1, biplanar("BIPLANE A\\BIPLANE B"), standard, {-90},
					 Pixels::Same, {}, {}, {}, {}, planes({planeB})});
		// When the text names neither plane, the loader records an error without a tag and carries
		// on with plane A.
		r.push_back({"biplanar image type naming no plane", 10, 2, 1, biplanar("ORIGINAL\\PRIMARY"), standard, {0},
					 Pixels::Same, {{"Image type with value ORIGINAL\\PRIMARY not recognized", {}}}, {}, {}, {},
					 planes({planeA})});

		// Helical raw data.
		const std::vector<std::pair<Par, double>> helicalPars = {{Par::DetSizeX, 2.0},
																  {Par::DetSizeY, 1.5},
																  {Par::SourceDetDistance, 1000},
																  {Par::SourcePatDistance, 600},
																  {Par::ReconSize, 512}};
		// The expected size uses the turned frame: 4 columns · 0.5 = 2 and 6 rows · 0.25 = 1.5.
		// The spacing error is still due, because the standard spacing element is absent.
		r.push_back({"helical, flat detector, rescaled", 6, 4, 2,
					 [](TestInstance& t) {
						 writeHelical(t);
						 putBytes(t, 0x7029, 0x100B, "FLAT");
						 t.set(DCM_RescaleSlope, "2").set(DCM_RescaleIntercept, "-1000");
					 },
					 helicalPars, {}, Pixels::Turned, {kNoSpacing}, {}, {}, {"Missing", "Unknown detector shape"},
					 [](const SharedImageSet& set) {
						 expectHelicalMatrices(set, false);
						 EXPECT_EQ(detectorOf(set), nullptr);
						 // The rescale is in the pixel values; the value mapping stays the identity.
						 for (int f = 0; f < 2; ++f)
						 {
							 // Were the mapping set as well, the slope and intercept would be
							 // applied twice to a displayed value.
							 EXPECT_EQ(set.mem(f)->scale(), 1.0);
							 EXPECT_EQ(set.mem(f)->shift(), 0.0);
						 }
					 },
					 true, 2.0, -1000.0});
		r.push_back({"helical, cylindrical detector", 6, 4, 2,
					 [](TestInstance& t) {
						 writeHelical(t);
						 // The blanks in front and the line end behind must not keep the shape
						 // from being recognised.
						 putBytes(t, 0x7029, 0x100B, "  CYLINDRICAL\r\n");
					 },
					 helicalPars, {}, Pixels::Turned, {}, {}, {}, {"Unknown detector shape"},
					 [](const SharedImageSet& set) {
						 expectHelicalMatrices(set, true);
						 ASSERT_NE(detectorOf(set), nullptr);
						 EXPECT_EQ(detectorOf(set)->p_curvature.value(), DetectorPropertiesDataComponent::CYLINDRICAL);
						 // One offset per frame, holding only the 1.5 along the detector. The
						 // vertical −0.125 stays in the projection, which is why its entry (1, 2)
						 // is the same for both shapes.
						 EXPECT_EQ(detectorOf(set)->p_curvedOffsets.value(),
								   (std::vector<Eigen::Vector2d>{{1.5, 0.0}, {1.5, 0.0}}));
						 EXPECT_EQ(set.mem(0)->scale(), 1.0);
					 }});
		r.push_back({"helical, shape in lower case, rescale slope 0", 6, 4, 2,
					 [](TestInstance& t) {
						 writeHelical(t);
						 // The shape is matched with its letter case, so this one is logged as
						 // unknown and the flat matrices are expected.
						 putBytes(t, 0x7029, 0x100B, "cylindrical");
						 // A slope of 0 would turn each pixel into −1000. The pixels are expected
						 // as written, with the intercept left out too.
						 t.set(DCM_RescaleSlope, "0").set(DCM_RescaleIntercept, "-1000");
					 },
					 helicalPars, {}, Pixels::Turned, {{"Rescale Slope cannot be applied: 0", {0x0028, 0x1053}}}, {},
					 {{4, "CT.DicomConeBeamIOD", "Unknown detector shape cylindrical"}}, {},
					 [](const SharedImageSet& set) {
						 expectHelicalMatrices(set, false);
						 EXPECT_EQ(detectorOf(set), nullptr);
						 EXPECT_EQ(set.mem(0)->scale(), 1.0);
						 EXPECT_EQ(set.mem(0)->shift(), 0.0);
					 }});
		r.push_back({"helical, 8-byte floats and missing spacings", 6, 4, 2,
					 [](TestInstance& t) {
						 writeHelical(t);
						 // Replaces the 4-byte float from writeHelical with 8 bytes. The value
						 // then reads as 0, and no log line is expected for it, unlike for the two
						 // spacings.
						 putDouble(t, 0x7031, 0x1031, 1000.0);           // f4 as a double: 0
						 putDouble(t, 0x7029, 0x1002, 0.5);              // transverse spacing as a double: missing
						 t.dataset().findAndDeleteElement(DcmTag(0x7029, 0x1006)); // no axial spacing
					 },
					 {{Par::DetSizeX, 0}, {Par::DetSizeY, 0}, {Par::SourceDetDistance, 0}, {Par::SourcePatDistance, 600}},
					 {}, Pixels::Turned, {{"Helical geometry of frame 0 is not finite; its matrices are not stored", {}}}, {},
					 {{4, "CT.DicomConeBeamIOD", "Missing axial spacing"}, {4, "CT.DicomConeBeamIOD", "Missing transverse spacing"}},
					 {},
					 [](const SharedImageSet& set) {
						 // Passes on an empty list too; what matters is that the matrices of a
						 // detector of size 0, whose frustum has no width, do not reach the
						 // geometry.
						 for (const Eigen::Matrix4d& m : geometryOf(set).m_projMatrices)
							 EXPECT_TRUE(m.allFinite());
					 }});

		// Private poses: per-frame items, corner elements, the default pose.
		const auto poseFile = [](std::function<void(TestInstance&)> more) {
			// Sets the manufacturer and then runs the row's own writer, which is copied into the
			// returned function and so outlives this call.
			return [more](TestInstance& t) {
				t.set(DCM_Manufacturer, "Ziehm");
				more(t);
			};
		};
		const std::vector<std::pair<Par, double>> frameZero = {{Par::ReconRotX, -90}, {Par::ReconRotY, -90}};
		// On the last frame the spacing gives the size of the cropped frame: 16 × 8 pixels.
		std::vector<std::pair<Par, double>> itemPars = frameZero;
		itemPars.insert(itemPars.end(), {{Par::DetSizeX, 16 * 0.3}, {Par::DetSizeY, 8 * 0.2}});
		r.push_back({"pose from complete items", kPoseWidth, kPoseHeight, kPoseFrames,
					 poseFile([](TestInstance& t) {
						 writePoseItems(t, true);
						 t.set(DCM_DetectorElementSpacing, "0.2\\0.3");
					 }),
					 itemPars, {}, Pixels::CroppedAndMirrored, {}, {}, {{2, "DICOM", kCropLine}}, {},
					 [](const SharedImageSet& set) { expectItemCameras(set); }});
		// Pixels, cameras and sizes are the same as with the switch on: it does not govern files
		// that carry pose items.
		r.push_back({"pose from complete items with the switch off", kPoseWidth, kPoseHeight, kPoseFrames,
					 poseFile([](TestInstance& t) {
						 writePoseItems(t, true);
						 t.set(DCM_DetectorElementSpacing, "0.2\\0.3");
					 }),
					 itemPars, {}, Pixels::CroppedAndMirrored, {}, {}, {}, {},
					 [](const SharedImageSet& set) {
						 expectItemCameras(set);
						 // Confirms that the load really ran with the switch off; the test sets it
						 // back only after this check.
						 EXPECT_FALSE(XrayPositioning::flipAndCropPoseData());
					 },
					 false});
		// The items are still there, so the frames are cropped and mirrored, but the camera is the
		// default one instead of a mix of the item's pose and another source.
		r.push_back({"default pose: items whose source is not 3 values", kPoseWidth, kPoseHeight, kPoseFrames,
					 poseFile([](TestInstance& t) {
						 writePoseItems(t, false);
						 t.set(DCM_DetectorElementSpacing, "0.2\\0.3");
					 }),
					 itemPars, {}, Pixels::CroppedAndMirrored, {}, {}, {}, {}, expectDefaultCameras});
		r.push_back({"pose from the corner elements, before a spiral pitch factor", kPoseWidth, kPoseHeight, kPoseFrames,
					 poseFile([](TestInstance& t) {
						 writeCornerElements(t);
						 // The corner elements take precedence: were the helical case chosen, the
						 // frames would be turned instead of cropped.
						 t.dataset().putAndInsertFloat64(DCM_SpiralPitchFactor, 1.5);
						 t.set(DCM_PositionerPrimaryAngleIncrement, "2");
					 }),
					 {{Par::ReconRotX, -90},
					  {Par::ReconRotY, -90},
					  {Par::SourceDetDistance, 1110},
					  {Par::SourcePatDistance, 725.95},
					  {Par::AngleStart, 0},
					  {Par::AngleRange, 130.1549},
					  {Par::ReconSize, 200}},
					 {0, 2, 4}, Pixels::CroppedAndMirrored, {kNoSpacing}, {},
					 {{0, "DICOM", "Loading private detector corner tags"}, {2, "DICOM", kCropLine}}, {},
					 [](const SharedImageSet& set) {
						 expectCornerCameras(set);
						 EXPECT_EQ(ConeBeamMetadata::get(set).i0(), 0.0153353);
						 EXPECT_EQ(ConeBeamMetadata::get(set).p_globalScaling.value(), 5.0);
					 }});
		// For corner elements the switch does govern the pixels: they stay whole and no crop line
		// is logged, while the matrices are still expected.
		r.push_back({"corner elements with the switch off", kPoseWidth, kPoseHeight, kPoseFrames,
					 poseFile(writeCornerElements), frameZero, {}, Pixels::Same, {}, {}, {}, {kCropLine},
					 expectCornerCameras, false});
		// Without the element spacing the outline has no extent and no camera can be built from
		// it. Both matrix lists have to stay empty, while the pixels are still cropped and
		// mirrored.
		r.push_back({"items without detector size give no camera", kPoseWidth, kPoseHeight, kPoseFrames,
					 poseFile([](TestInstance& t) { writePoseItems(t, true); }), frameZero, {},
					 Pixels::CroppedAndMirrored,
					 {{"Detector outline of frame 0 gives no camera; the set keeps no pose matrices", {0x0029, 0x10FF}},
					  {"Detector outline of frame 2 gives no camera; the set keeps no pose matrices", {0x0029, 0x10FF}}},
					 {}, {}, {},
					 [](const SharedImageSet& set) {
						 EXPECT_TRUE(geometryOf(set).m_projMatrices.empty());
						 EXPECT_TRUE(geometryOf(set).m_modelViewMatrices.empty());
					 }});
		// Taking 32 pixels from a width of 10 would leave the share 1 − 32 / 10 = −2.2 of the
		// outline. The pixels stay as they are and no matrices are kept.
		r.push_back({"corner elements on a frame too small to crop", 10, 8, 2, poseFile(writeCornerElements), frameZero, {},
					 Pixels::Same,
					 {{"Detector outline of frame 1 gives no camera; the set keeps no pose matrices", {0x0029, 0x1000}}}, {},
					 {}, {},
					 [](const SharedImageSet& set) { EXPECT_TRUE(geometryOf(set).m_projMatrices.empty()); }});
		r.push_back({"private text elements", 10, 8, 1, poseFile([](TestInstance& t) { writeTextGeometry(t, true); }),
					 {{Par::DetSizeX, 1023 * 0.1},
					  {Par::DetSizeY, 511 * 0.2},
					  {Par::SourcePatDistance, 590},
					  {Par::DetOffsetX, 2.5},
					  {Par::ReconRotX, 12},
					  {Par::AngleStart, -30},
					  {Par::ReconOffsetX, -4},
					  {Par::ReconOffsetY, -6}},
					 {}, Pixels::Same, {kNoSpacing}, {}, {{2, "CT.DicomConeBeamIOD", "RFD system detected"}}, {kCropLine},
					 [](const SharedImageSet& set) { EXPECT_TRUE(geometryOf(set).m_projMatrices.empty()); }});
		// One absent element is enough to drop the whole group: the values that are in the file
		// stay at 0 as well.
		r.push_back({"private text elements, one missing", 10, 8, 1,
					 poseFile([](TestInstance& t) { writeTextGeometry(t, false); }),
					 {{Par::DetSizeX, 0}, {Par::SourcePatDistance, 0}, {Par::ReconRotX, 0}, {Par::AngleStart, 0}}, {},
					 Pixels::Same, {kNoSpacing}, {}, {}, {"RFD system detected"}});

		// Private elements of wrong lengths or garbage: used when they read, otherwise missing.
		r.push_back({"private elements of wrong lengths", kPoseWidth, kPoseHeight, 1,
					 poseFile([](TestInstance& t) {
						 // 11 values instead of 12, so the corner elements count as missing
						 // although the source is complete, and the text elements are used in
						 // their place.
						 putDS(t, 0x0029, 0x1000, "1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11");
						 putDS(t, 0x0029, 0x1001, "1\\2\\3");
						 writeTextGeometry(t, true);
						 // The element is present but does not read as a number, so it counts as 0
						 // and the group is still used. The width becomes 0 while the height keeps
						 // 511 · 0.2.
						 t.setWords(DcmTag(0x0019, 0x100D, EVR_OW), "garbage");
						 t.setWords(DcmTag(0x0019, 0x110D, EVR_OW), "\x01\x02");
					 }),
					 {{Par::DetSizeX, -0.0}, {Par::DetSizeY, 511 * 0.2}, {Par::AngleStart, 0}}, {}, Pixels::Same, {}, {},
					 {{2, "CT.DicomConeBeamIOD", "RFD system detected"}}, {"Loading private detector corner tags"}});
		return r;
	}

	bool loggedLine(const Log::Record& record, const LogLine& line)
	{
		return record.level == line.level && record.category == line.category && record.text == line.text;
	}

	class DicomMakerGeometry : public DicomConeBeam
	{
	protected:
		// Builds the instance from scratch for each row, so nothing carries over. The file name is
		// the same each time, so a test has to finish with one row's file before it writes the
		// next.
		std::string writeRow(const Row& row)
		{
			TestInstance instance(kDicomMakerGeometryTestRF);
			instance.setPixels(row.height, row.width, row.frames, 16, false, distinctPixels(row.width, row.height, row.frames),
							   true);
			row.write(instance);
			return save(instance, "row.dcm");
		}
	};
}

// Loads each row's file once and compares the result with the row. The scoped trace puts the row's
// name into each failure message.
TEST_F(DicomMakerGeometry, EachMakerCaseGivesItsGeometryPixelsErrorsAndLogLines)
{
	for (const Row& row : rows())
	{
		SCOPED_TRACE(row.name);
		XrayPositioning::setFlipAndCropPoseData(row.flipAndCrop);
		// Has to exist before the load whose lines it is to hold. A new recorder per row keeps the
		// lines of earlier rows out of the checks for absent ones.
		LogRecorder log(0);
		auto set = load({writeRow(row)});
		ASSERT_NE(set, nullptr);
		ASSERT_EQ(set->size(), row.frames);
		const ConeBeamGeometry& g = geometryOf(*set);
		// The tolerance is relative for large values and absolute near 0: about 1.3e-6 for 1300
		// and 1e-9 for 0.
		for (const auto& [par, value] : row.pars)
			EXPECT_NEAR(g.m_pars[par], value, 1e-9 * (1.0 + std::abs(value))) << ConeBeamGeometry::parName(par);
		if (!row.angles.empty())
		{
			// Compared exactly and as a whole, so the number of angles has to equal the number of
			// frames listed too.
			EXPECT_EQ(g.m_angles, row.angles);
		}
		expectPixels(*set, row.pixels, row.width, row.height, row.slope, row.intercept);
		for (const auto& error : row.errors)
		{
			const auto& message = error.first;
			const auto& tag = error.second;
			const auto& errors = loader->errors();
			// Finds the first error with this message and then compares its tag, so a right
			// message under a wrong tag is reported as a tag mismatch.
			const auto found = std::find_if(errors.begin(), errors.end(), [&](const Dicom::Error& e) { return e.message == message; });
			// Stops here when nothing was found, because the next line reads through the iterator.
			ASSERT_NE(found, errors.end()) << message << " in " << ::testing::PrintToString(messages());
			EXPECT_EQ(found->tag, tag) << message;
		}
		for (const std::string& message : row.absentErrors)
			EXPECT_FALSE(recorded(message)) << message;
		const std::vector<Log::Record> records = log.records();
		for (const LogLine& line : row.logs)
			EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const Log::Record& r) { return loggedLine(r, line); }))
				<< line.text;
		for (const std::string& text : row.absentLogs)
			EXPECT_FALSE(log.contains(text)) << text;
		if (row.check)
			row.check(*set);
		// The setter is static, so its value outlives the row. The test of damaged files does not
		// set the switch and loads with the value in force.
		XrayPositioning::setFlipAndCropPoseData(true);
	}
}

// Every row's file cut short and with bits flipped: an error and no set, or a set whose per-frame
// matrices are finite and either absent or one per frame.
TEST_F(DicomMakerGeometry, DamagedMakerFilesGiveAnErrorOrFiniteMatrices)
{
	// The fixed seed and the standard's exact definition of mt19937 give the same sequence on each
	// run, so a failure can be repeated.
	std::mt19937 random(7);
	int loaded = 0;
	for (const Row& row : rows())
	{
		SCOPED_TRACE(row.name);
		std::ifstream in(writeRow(row), std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::vector<std::string> variants;
		// Cuts near the start, after a third and just before the end, so that reading stops in
		// different parts of the file.
		for (size_t length : {size_t(300), bytes.size() / 3, bytes.size() - 9})
			variants.push_back(bytes.substr(0, length));
		for (int v = 0; v < 8; ++v)
		{
			std::string damaged = bytes;
			// Flips 1, 2, 3, 4, 1, 2, 3 and 4 bits over the eight variants. Positions start at
			// 128, since the first 128 bytes of a DICOM file are a preamble without data and
			// damage there would test nothing.
			for (int k = 0; k < 1 + v % 4; ++k)
				damaged[128 + random() % (damaged.size() - 128)] ^= char(1 << (random() % 8));
			variants.push_back(damaged);
		}
		for (const std::string& variant : variants)
		{
			const std::string path = folder.file("damaged.dcm");
			// The stream is a temporary, so it is closed at the end of this statement and the file
			// is complete before the load.
			std::ofstream(path, std::ios::binary) << variant;
			auto set = load({path});
			if (!set)
			{
				// A refused file must say why: a null set without an error counts as a failure.
				EXPECT_FALSE(loader->errors().empty());
				continue;
			}
			++loaded;
			// Damage can leave a set that loads without cone-beam metadata; there is then no
			// geometry to check.
			if (!set->components().get<ConeBeamMetadata>())
				continue;
			const ConeBeamGeometry& g = geometryOf(*set);
			for (const auto* list : {&g.m_projMatrices, &g.m_modelViewMatrices, &g.m_frameIsoMatrices})
			{
				// Code that indexes these lists by frame needs one matrix for each, so a partly
				// filled list is as wrong as one that is not finite.
				EXPECT_TRUE(list->empty() || list->size() == size_t(set->size()));
				for (const Eigen::Matrix4d& m : *list)
					EXPECT_TRUE(m.allFinite());
			}
		}
	}
	// Guards against an empty success: if nearly all of the 24 · 11 = 264 variants were refused,
	// the matrix checks above would hardly run.
	EXPECT_GT(loaded, 50);
}
