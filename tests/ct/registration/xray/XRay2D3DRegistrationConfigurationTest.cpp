// The X-ray 2D/3D registration's configuration tree, its history read back, and snapshots restored.
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "ct/registration/Gl2D3DRegistration.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"
#include "tests/ct/registration/SharedVolumeTest.h"

#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/BoxMask.h"
#include "host/lib/Mask.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Progress.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace XRay2D3DRegistrationConfigurationTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;

	namespace
	{
		using Phase = XRay2D3DRegistrationHistoryEntry::ComputationPhase;
		using Algo = XRay2D3DRegistrationAlgorithm;

		/// Gives shot i a box mask with the normalised corners.
		void setBox(Algo& algo, int shot, const Eigen::Vector3f& min, const Eigen::Vector3f& max)
		{
			// Order matters: the shot first gets its mask type, then the focus, because configure
			// is given no shot index and so relies on the focus. The focus stays on this shot
			// afterwards, which callers that compare selections must allow for. A failed ASSERT
			// leaves just this helper, not the test that called it.
			ASSERT_TRUE(algo.maskAlg().setMaskType(3, shot));
			algo.shotsWithGeom().setFocus(shot);
			Properties corners;
			corners.setParam("min", min);
			corners.setParam("max", max);
			algo.maskAlg().configure(&corners);
		}

		// Gives null both for a shot without a mask and for a mask of another class, so tests that
		// need to tell the two apart must cast for themselves. The pointer owns nothing: copy the
		// corners before the mask is replaced.
		const BoxMask* boxOf(Algo& algo, int shot) { return dynamic_cast<const BoxMask*>(algo.shotsWithGeom().mask(shot).get()); }

		// Two points that differ for each argument, so a mixed-up list is noticed: 7 gives (7, 8,
		// 9) and (4, 14, 0.5).
		std::vector<Eigen::Vector3d> points(double a) { return {{a, a + 1, a + 2}, {a - 3, a * 2, 0.5}}; }

		/// Per shot, the key point "tip" and target points, and the volume's.
		void annotate(Algo& algo)
		{
			// Key points go in through configure, which expects one block per shot, "Shot0"
			// onwards, and "Volume". The prefix "keyPoint_" is part of the key alone; the point is
			// later looked up as "tip".
			Properties keyPoints;
			for (int i = 0; i < algo.numShots(); ++i)
				keyPoints.subProperties("Shot" + std::to_string(i), true)->setParam("keyPoint_tip", Eigen::Vector3d(10.0 + i, 20.0 - i, 0.0));
			keyPoints.subProperties("Volume", true)->setParam("keyPoint_tip", Eigen::Vector3d(1.5, -2.5, 3.5));
			algo.initKeyPoints()->configure(&keyPoints);
			// Target points are set directly on the parameters. Each list uses another argument,
			// so values landing in the wrong shot or the wrong volume list fail the comparison.
			algo.initPointDirection()->p_volumeTargetPoints = points(7.0);
			algo.initPointDirection()->p_volumeSecondDirectionPoints = points(-4.0);
			for (int i = 0; i < algo.numShots(); ++i)
				*algo.initPointDirection()->shotTargetPoints()[size_t(i)] = points(i * 10.0);
		}

		// Counterpart of annotate: its numbers must be changed together with the ones there.
		// Values are compared exactly, so text and XML must keep each double to the last bit.
		void expectAnnotations(Algo& algo)
		{
			const auto& shots = algo.initKeyPoints()->shotKeyPoints();
			// Guards the indexing and the at() calls below, which need one map per shot.
			ASSERT_EQ(shots.size(), size_t(algo.numShots()));
			for (int i = 0; i < algo.numShots(); ++i)
			{
				ASSERT_EQ(shots[size_t(i)].count("tip"), 1u) << i;
				EXPECT_EQ(shots[size_t(i)].at("tip")->value(), Eigen::Vector3d(10.0 + i, 20.0 - i, 0.0)) << i;
				EXPECT_EQ(algo.initPointDirection()->shotTargetPoints()[size_t(i)]->value(), points(i * 10.0)) << i;
			}
			ASSERT_EQ(algo.initKeyPoints()->volumeKeyPoints().count("tip"), 1u);
			EXPECT_EQ(algo.initKeyPoints()->volumeKeyPoints().at("tip")->value(), Eigen::Vector3d(1.5, -2.5, 3.5));
			EXPECT_EQ(algo.initPointDirection()->p_volumeTargetPoints.value(), points(7.0));
			EXPECT_EQ(algo.initPointDirection()->p_volumeSecondDirectionPoints.value(), points(-4.0));
		}

		// A block without the attribute counts as visible, as does one whose value is anything
		// other than "true".
		bool hidden(const Properties::Attributes& attributes)
		{
			for (const auto& [name, value] : attributes)
				if (name == "hidden")
					return value == "true";
			return false;
		}

		// Turns by t degrees about a fixed oblique axis and shifts by (t, -t/2, t/4), applied
		// after iso because it multiplies from the left. For t = 2 that is 2 degrees and (2, -1,
		// 0.5); t = 0 gives iso back.
		Eigen::Matrix4d moved(const Eigen::Matrix4d& iso, double t)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// AngleAxis wants radians and a unit axis; without normalized() the result would not
			// be a rotation.
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(t * std::numbers::pi / 180.0, Eigen::Vector3d(0.3, 1.0, -0.2).normalized()).toRotationMatrix();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(t, -0.5 * t, 0.25 * t);
			return m * iso;
		}

		/// A stored "History" of entries with the given ids (phase 2, comment "c<id>", no shot blocks unless
		/// given by the callback).
		Properties storedHistory(const std::vector<int>& ids, const std::function<void(Properties&, int)>& extra = nullptr)
		{
			Properties tree;
			Properties* history = tree.subProperties("History", true);
			for (int id : ids)
			{
				// Adds a further block of the same name for each id, so order and duplicate ids
				// are kept in the tree.
				Properties* entry = history->addSubProperties("HistoryEntry");
				entry->setParam("id", id);
				// This value is read back as Phase::Initialization, which the history test checks.
				entry->setParam("computationPhase", 2);
				entry->setParam("comment", "c" + std::to_string(id));
				// Runs last, so the callback can add to or overwrite what was just set. The check
				// is needed because calling an empty std::function throws.
				if (extra)
					extra(*entry, id);
			}
			return tree;
		}

		class XRay2D3DRegistrationConfigurationTest : public Fx::SharedVolumeTest
		{
		};
	}

	// Writes one algorithm's tree, sends it through both storage forms into a fresh algorithm,
	// compares the two and writes the tree once more. Shot 1 is left without a mask on purpose, so
	// both cases pass through the same tree.
	TEST_F(XRay2D3DRegistrationConfigurationTest, TreeRoundTripsThroughTextAndXml)
	{
		auto shots = Fx::makeShots(3, 90.0);
		// A reference into the shots' own metadata: each setIsoMatrix below changes the pose that
		// the next snapshot of a records.
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		const Eigen::Matrix4d start = g.isoMatrix();
		Algo a(*shots, *s_volume);
		a.p_anatomyName = "pelvis";
		annotate(a);
		setBox(a, 0, {0.25f, 0.125f, -1.0f}, {0.75f, 0.6f, 1.0f});
		setBox(a, 2, {0.1f, 0.3f, 0.0f}, {0.9f, 0.95f, 1.0f});
		// Set on level 0 alone; the loaded algorithm is later asked for level 2 to see that the
		// value spreads.
		a.nestedRegAlg(0).p_halfResolution = true;
		a.p_initializationMode = Algo::InitializationMode::KeyPoints;
		g.setIsoMatrix(moved(start, 2.0));
		a.saveCurrentConfigurationToHistory(Phase::Initialization, "first");
		g.setIsoMatrix(moved(start, -3.0));
		a.saveCurrentConfigurationToHistory(Phase::Optimized, "second");
		// One entry comes from the construction of the algorithm and two from the calls above,
		// hence index 1 for "first" later on.
		ASSERT_EQ(a.history().size(), 3u);

		Properties tree;
		a.configuration(&tree);
		// The keys and attributes of the tree.
		EXPECT_EQ(tree.paramAttributes("initializationMode"),
				  (Properties::Attributes{{"values", "PointDirection,KeyPoints,NOOP,Custom"}, {"keys", "1,2,0,3"}, {"hidden", "true"}}));
		// These keys belong to the single history entries and must not leak to the top level of
		// the tree.
		for (const char* key : {"id", "comment", "computationPhase"})
			EXPECT_FALSE(tree.contains(key)) << key;
		// Were the block written, loading a configuration would move the shots; the last part of
		// this test adds it by hand and sees just that.
		EXPECT_EQ(tree.subProperties("Geometry"), nullptr);
		for (const char* block : {"Volume", "Shot0", "Shot1", "Shot2", "NestedGl2D3DRegistration", "History"})
		{
			ASSERT_NE(tree.subProperties(block), nullptr) << block;
			EXPECT_TRUE(hidden(tree.subProperties(block)->attributes())) << block;
		}
		ASSERT_NE(tree.subProperties("Initialization"), nullptr);
		EXPECT_FALSE(hidden(tree.subProperties("Initialization")->attributes()));
		EXPECT_EQ(tree.subProperties("History")->subPropertiesAll("HistoryEntry").size(), 3u);
		// Together with the line above, this shows that "History" holds nothing but entries.
		EXPECT_EQ(tree.subProperties("History")->numSubProperties(), 3u);
		// Mask corners in the image coordinates of the shot (2.5 mm pixels, centred): n = 0.25 → pixel 23.5.
		Eigen::Vector3d min;
		ASSERT_TRUE(tree.subProperties("Shot0")->subProperties("Mask")->param("min", min));
		// With 96 pixels a normalised n lies at pixel 96n - 0.5, and the centre is 47.5. So 0.25
		// gives 23.5 and -60 mm, and 0.125 gives 11.5 and -90 mm.
		EXPECT_TRUE(min.isApprox(Eigen::Vector3d((23.5 - 47.5) * 2.5, (11.5 - 47.5) * 2.5, -1.5), 1e-12)) << min.transpose();
		// Starts as true so that a missing key, which would leave it untouched, fails the check as
		// well.
		bool useMask = true;
		EXPECT_TRUE(tree.subProperties("Shot1")->param("useMask", useMask) && !useMask);
		EXPECT_EQ(tree.subProperties("Shot1")->subProperties("Mask"), nullptr);

		// A storage form: store saves the tree and loads it again at once, and the caller owns the
		// result. A further format needs just one more row in the table.
		struct Form
		{
			const char* name;
			std::function<std::unique_ptr<Properties>(const Properties&)> store;
		};
		const Form forms[] = {
			{"text", [](const Properties& t) { return PropertiesIO::loadFromString(PropertiesIO::saveToString(t)); }},
			{"XML", [](const Properties& t) { return PropertiesIO::loadFromXMLString(PropertiesIO::saveToXMLString(t)); }},
		};
		for (const Form& form : forms)
		{
			SCOPED_TRACE(form.name);
			const std::unique_ptr<Properties> loaded = form.store(tree);
			ASSERT_NE(loaded, nullptr);
			auto shots2 = Fx::makeShots(3, 90.0);
			Algo b(*shots2, *s_volume);
			// The levels must exist before configure, since the checks below look at the masks
			// that reached level 1.
			ASSERT_TRUE(b.buildResolutionLevels());
			int historySignals = 0;
			b.signalHistoryChanged.connect(&b, [&] { ++historySignals; });
			b.configure(loaded.get());
			// One signal for the whole list, not one per entry, so listeners see the finished
			// history.
			EXPECT_EQ(historySignals, 1);
			EXPECT_EQ(b.p_anatomyName.value(), "pelvis");
			EXPECT_EQ(b.p_initializationMode.value(), Algo::InitializationMode::KeyPoints);
			ASSERT_EQ(b.history().size(), 3u);
			for (size_t k = 0; k < 3; ++k)
			{
				EXPECT_EQ(b.history()[k].id(), a.history()[k].id()) << k;
				EXPECT_EQ(b.history()[k].phase(), a.history()[k].phase()) << k;
				EXPECT_EQ(b.history()[k].comment(), a.history()[k].comment()) << k;
				EXPECT_TRUE(b.history()[k].geometry().isoMatrix().isApprox(a.history()[k].geometry().isoMatrix(), 1e-12)) << k;
				EXPECT_EQ(b.history()[k].m_shots.size(), 3u) << k;
			}
			EXPECT_EQ(b.history()[1].comment(), "first");
			expectAnnotations(b);
			for (int shot : {0, 2})
			{
				const BoxMask* original = boxOf(a, shot);
				const BoxMask* restored = boxOf(b, shot);
				ASSERT_NE(restored, nullptr) << shot;
				// The corners travel as image coordinates and are turned back into normalised ones
				// on loading, so a little rounding is allowed.
				EXPECT_LE((restored->min() - original->min()).cast<double>().cwiseAbs().maxCoeff(), 1e-9) << shot;
				EXPECT_LE((restored->max() - original->max()).cast<double>().cwiseAbs().maxCoeff(), 1e-9) << shot;
				// The masks reach the downsampled levels of their shot.
				EXPECT_NE(b.ownedShotsWithGeom(1)->get(shot)->mask(), nullptr) << shot;
			}
			EXPECT_EQ(boxOf(b, 1), nullptr);
			EXPECT_TRUE(b.nestedRegAlg(0).p_halfResolution.value());
			EXPECT_TRUE(b.nestedRegAlg(2).p_halfResolution.value()) << "the other levels follow level 0";
			// The shots' geometry is not part of the tree: it stays the data's own.
			EXPECT_TRUE(ConeBeamMetadata::get(*shots2).geometry().isoMatrix().isApprox(start, 1e-12));
			// The level-0 registration got the pose penalty of the current strategy.
			ASSERT_TRUE(bool(b.nestedRegAlg(0).posePenalty()));
			// The loaded mode is KeyPoints, whose penalty is the neutral 1.0. No parameters are
			// passed, as the function does not use them.
			EXPECT_EQ(b.nestedRegAlg(0).posePenalty()(0, nullptr), 1.0);
			// Written again, the tree is the same.
			Properties again;
			b.configuration(&again);
			// Comparing the saved text also covers the order of keys and the attributes, which the
			// single checks above do not.
			EXPECT_EQ(PropertiesIO::saveToString(again), PropertiesIO::saveToString(tree));
		}

		// A tree that carries "Geometry" sets the shots' geometry.
		{
			auto shots3 = Fx::makeShots(3, 90.0);
			Algo c(*shots3, *s_volume);
			ASSERT_TRUE(c.buildResolutionLevels());
			// Works on a copy, so the extra block stays out of the tree written by a.
			Properties withGeometry = tree;
			ConeBeamGeometry other = g;
			// Built from start and not from the pose g has by now, which is still the -3 one of
			// the second snapshot.
			other.setIsoMatrix(moved(start, 5.0));
			other.configuration(withGeometry.subProperties("Geometry", true));
			c.configure(&withGeometry);
			EXPECT_TRUE(ConeBeamMetadata::get(*shots3).geometry().isoMatrix().isApprox(moved(start, 5.0), 1e-9));
			// The level is tested first because EXPECT does not stop the test and a null level
			// would be dereferenced.
			EXPECT_TRUE(c.ownedShotsWithGeom(1) &&
						ConeBeamMetadata::get(*c.ownedShotsWithGeom(1)).geometry().isoMatrix().isApprox(moved(start, 5.0), 1e-9))
				<< "the levels follow";
		}
	}

	namespace
	{
		/// A strategy with its own pose penalty: 2 + the first iso parameter of the geometry it is given.
		class PenaltyStrategy : public XRay2D3DRegistrationInitialization
		{
		public:
			using XRay2D3DRegistrationInitialization::XRay2D3DRegistrationInitialization;
			std::optional<InitializationResult> initialize(ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override
			{
				// Never yields a pose; the tests use this strategy for its penalty alone.
				return std::nullopt;
			}
			bool canInitialize() const override { return false; }
			// Computed afresh from the geometry on each call: with m_pars[9] = 10 it gives 12.
			double penalty(const ConeBeamGeometry& geometry) override { return 2.0 + geometry.m_pars[9]; }
		};
	}

	// First follows one penalty function through changes of mode and geometry, then feeds
	// configure with values it must refuse.
	TEST_F(XRay2D3DRegistrationConfigurationTest, PosePenaltyAndRefusedParameters)
	{
		auto shots = Fx::makeShots(2, 90.0);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		Algo algo(*shots, *s_volume);
		// The algorithm takes ownership. The strategy has no effect until the mode is Custom, so
		// the first check still sees 1.0.
		algo.setCustomInitialization(std::make_unique<PenaltyStrategy>(algo));
		Properties empty;
		// An empty tree is enough: after it, level 0 carries a penalty function.
		algo.configure(&empty);
		// A single copy is kept for all checks below; it still follows later changes because it
		// looks up mode and geometry when called.
		const auto penalty = algo.nestedRegAlg(0).posePenalty();
		ASSERT_TRUE(bool(penalty));
		// The function follows the mode and the shots' current geometry, whatever it is handed.
		EXPECT_EQ(penalty(0, nullptr), 1.0) << "NOOP: empty slot";
		algo.p_initializationMode = Algo::InitializationMode::Custom;
		// Values far from the geometry's own, so a function that used them would give another
		// result.
		const double x[2] = {100.0, 200.0};
		EXPECT_DOUBLE_EQ(penalty(2, x), 2.0 + Fx::kTruth[0]);
		// Written straight into the shots' geometry with no configure afterwards: 2 + 10 = 12.
		g.m_pars[9] = 10.0;
		EXPECT_DOUBLE_EQ(penalty(0, nullptr), 12.0);
		algo.p_initializationMode = Algo::InitializationMode::KeyPoints;
		EXPECT_EQ(penalty(0, nullptr), 1.0);

		// A mode outside 0 … 3 and an absurd number of levels are refused; the rest of the tree is read.
		algo.p_initializationMode = Algo::InitializationMode::PointDirection;
		// The modes are above the range, below it and not a number; the level counts are far too
		// large, zero and the smallest int.
		const std::pair<const char*, int> cases[] = {{"7", 100000}, {"-1", 0}, {"two", std::numeric_limits<int>::min()}};
		for (const auto& [mode, levels] : cases)
		{
			Properties bad;
			bad.setParam("initializationMode", std::string(mode));
			bad.setParam("numResolutionLevels", levels);
			// A new name in each round proves that this tree was read on past the two refused
			// values.
			bad.setParam("anatomyName", std::string(mode));
			// A recorder per case, so a message from an earlier round cannot satisfy the checks.
			LogRecorder log;
			algo.configure(&bad);
			EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Invalid initialization mode")) << mode;
			EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Invalid number of resolution levels")) << mode;
			EXPECT_EQ(algo.p_initializationMode.value(), Algo::InitializationMode::PointDirection) << mode;
			// Three is the count the algorithm had before, since nothing in this test sets it.
			EXPECT_EQ(algo.p_numResolutionLevels.value(), 3) << mode;
			EXPECT_EQ(algo.p_anatomyName.value(), mode);
		}
		Properties good;
		// 3 is the key of Custom in the attribute list "1,2,0,3", and an integer is accepted as
		// well as a string.
		good.setParam("initializationMode", 3);
		algo.configure(&good);
		EXPECT_EQ(algo.p_initializationMode.value(), Algo::InitializationMode::Custom);
	}

	// The parts share one algorithm and build on each other: each starts from the list and pose
	// the previous one left, so they cannot be reordered freely.
	TEST_F(XRay2D3DRegistrationConfigurationTest, StoredHistoryReplacesTheList)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		for (int k = 0; k < 4; ++k)
			algo.saveCurrentConfigurationToHistory(Phase::Initialization, "own");
		// The entry from construction plus the four saved here.
		ASSERT_EQ(algo.history().size(), 5u);

		// Two stored over five: the first two are overwritten, three dropped.
		Properties two = storedHistory({21, 22});
		algo.configure(&two);
		ASSERT_EQ(algo.history().size(), 2u);
		EXPECT_EQ(algo.history()[0].id(), 21);
		EXPECT_EQ(algo.history()[1].comment(), "c22");
		EXPECT_EQ(algo.history()[1].phase(), Phase::Initialization);
		EXPECT_EQ(algo.history()[1].m_shots.size(), 2u) << "kept from the entry it overwrote";

		// Seven over five (back to five first): two appended; the appended ones without shot keys get one
		// empty block per shot and stay loadable.
		for (int k = 0; k < 3; ++k)
			algo.saveCurrentConfigurationToHistory(Phase::Optimized, "own");
		ASSERT_EQ(algo.history().size(), 5u);
		Properties seven = storedHistory({1, 2, 3, 4, 5, 6, 7});
		algo.configure(&seven);
		ASSERT_EQ(algo.history().size(), 7u);
		for (int k = 0; k < 7; ++k)
			EXPECT_EQ(algo.history()[size_t(k)].id(), k + 1);
		// Index 6 had no earlier entry to take shot blocks from, so these two are the empty ones
		// made on appending.
		EXPECT_EQ(algo.history()[6].m_shots.size(), 2u);
		EXPECT_EQ(algo.history()[6].phase(), Phase::Initialization);
		EXPECT_TRUE(algo.loadHistory(7));

		// Stored ids 4 and 9: the next snapshot gets 10.
		Properties gaps = storedHistory({4, 9});
		algo.configure(&gaps);
		// The next id follows the highest stored one, not the list length: two entries with 4 and
		// 9 give 10, not 3.
		EXPECT_EQ(algo.maxHistoryId(), 9);
		EXPECT_EQ(algo.saveCurrentConfigurationToHistory(Phase::Optimized, ""), 10);

		// Shot5 of two shots: the entry is kept but cannot be loaded, and loading it restores nothing.
		const Eigen::Matrix4d before = algo.shotsWithGeomGeom().isoMatrix();
		Properties malformed = storedHistory({1, 2}, [&](Properties& entry, int id) {
			// Both entries carry a moved pose, so a load of entry 2 that applied the geometry
			// before refusing would show up.
			ConeBeamGeometry other = algo.shotsWithGeomGeom();
			other.setIsoMatrix(moved(before, 4.0));
			other.configuration(entry.subProperties("Geometry", true));
			if (id == 2)
				entry.subProperties("Shot5", true)->setParam("useMask", false);
		});
		algo.configure(&malformed);
		ASSERT_EQ(algo.history().size(), 2u);
		// Index 5 stretches the list to six blocks, 0 to 5, which no longer matches the two shots.
		EXPECT_EQ(algo.history()[1].m_shots.size(), 6u);
		{
			LogRecorder log;
			EXPECT_FALSE(algo.loadHistory(2));
			EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Malformed history entry, not all shots have an entry"));
		}
		// Compared exactly, as a refused load must not write to the geometry at all.
		EXPECT_EQ(algo.shotsWithGeomGeom().isoMatrix(), before);
		// Its neighbour in the same list is sound and still loads; one bad entry does not spoil
		// the others.
		EXPECT_TRUE(algo.loadHistory(1));
		EXPECT_TRUE(algo.shotsWithGeomGeom().isoMatrix().isApprox(moved(before, 4.0), 1e-9));

		// Duplicate ids load the oldest; a missing id gives false and changes nothing.
		int n = 0;
		// The ids are equal, so a counter tells the entries apart: the first call makes n 1 and
		// uses 1.0, the second makes it 2 and uses 6.0.
		Properties duplicates = storedHistory({3, 3}, [&](Properties& entry, int) {
			ConeBeamGeometry other = algo.shotsWithGeomGeom();
			other.setIsoMatrix(moved(before, ++n % 2 ? 1.0 : 6.0));
			other.configuration(entry.subProperties("Geometry", true));
		});
		algo.configure(&duplicates);
		EXPECT_TRUE(algo.loadHistory(3));
		EXPECT_TRUE(algo.shotsWithGeomGeom().isoMatrix().isApprox(moved(before, 1.0), 1e-9));
		const Eigen::Matrix4d now = algo.shotsWithGeomGeom().isoMatrix();
		EXPECT_FALSE(algo.loadHistory(42));
		EXPECT_EQ(algo.shotsWithGeomGeom().isoMatrix(), now);
		EXPECT_EQ(algo.history().size(), 2u);

		// Without "History" the list stays.
		Properties none;
		algo.configure(&none);
		EXPECT_EQ(algo.history().size(), 2u);
	}

	// Contrasts the two ways in: loading a snapshot makes the masks equal to the stored state,
	// removal included, while configure never takes a mask away here.
	TEST_F(XRay2D3DRegistrationConfigurationTest, MasksOfSnapshots)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.buildResolutionLevels());
		// Entry 1 (construction) has no masks. A mask added since is removed by loadHistory(1) …
		setBox(algo, 1, {0.2f, 0.2f, -1.0f}, {0.6f, 0.7f, 1.0f});
		ASSERT_NE(boxOf(algo, 1), nullptr);
		// Taken after setBox, which moves the focus, so it is the state that loading must leave
		// alone.
		const Selection selection = shots->selection();
		EXPECT_TRUE(algo.loadHistory(1));
		EXPECT_EQ(boxOf(algo, 1), nullptr);
		EXPECT_EQ(algo.ownedShotsWithGeom(1)->get(1)->mask(), nullptr) << "the levels follow";
		// … while configure keeps it.
		setBox(algo, 1, {0.2f, 0.2f, -1.0f}, {0.6f, 0.7f, 1.0f});
		Properties tree;
		algo.configuration(&tree);
		// A copy, because tree with its box on shot 1 is needed again further down.
		Properties noMasks = tree;
		for (const char* shot : {"Shot0", "Shot1"})
		{
			noMasks.subProperties(shot)->setParam("useMask", false);
			// Looked up without creating, so that no block is made just to be deleted; Shot0 has
			// none.
			noMasks.subProperties(shot)->deleteSubProperty(noMasks.subProperties(shot)->subProperties("Mask", false));
		}
		algo.configure(&noMasks);
		ASSERT_NE(boxOf(algo, 1), nullptr);

		// A saved box on an unchanged shot comes back with the same normalised corners; the selection stays.
		const int id = algo.saveCurrentConfigurationToHistory(Phase::Optimized, "");
		// Copied by value now, as the next setBox replaces the box they are read from.
		const Eigen::Vector3f min = boxOf(algo, 1)->min(), max = boxOf(algo, 1)->max();
		setBox(algo, 1, {0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 1.0f});
		// setBox has moved the focus again, so the selection is put back before the load it is
		// meant to survive.
		shots->setSelection(selection);
		EXPECT_TRUE(algo.loadHistory(id));
		ASSERT_NE(boxOf(algo, 1), nullptr);
		EXPECT_EQ(boxOf(algo, 1)->min(), min);
		EXPECT_EQ(boxOf(algo, 1)->max(), max);
		EXPECT_EQ(shots->selection(), selection);
		EXPECT_NE(algo.ownedShotsWithGeom(2)->get(1)->mask(), nullptr);

		// A box with both corners at a negative pixel on some axis is not applied (shot 0 keeps none, shot 1
		// keeps its box); an unreadable box is refused with the error, the shot keeping its mask.
		Properties outside = tree;
		for (const char* shot : {"Shot0", "Shot1"})
		{
			// Created if missing, because Shot0 had no mask when the tree was written; its useMask
			// must be switched on for the same reason.
			Properties* mask = outside.subProperties(shot)->subProperties("Mask", true);
			outside.subProperties(shot)->setParam("useMask", true);
			// On the x axis -200 / 2.5 + 47.5 = -32.5 and -150 / 2.5 + 47.5 = -12.5, both
			// negative. On y the box lies inside, at 51.5 and 55.5, so one bad axis is enough.
			mask->setParam("min", Eigen::Vector3d(-200.0, 10.0, 0.0));
			mask->setParam("max", Eigen::Vector3d(-150.0, 20.0, 0.0));
		}
		algo.configure(&outside);
		EXPECT_EQ(boxOf(algo, 0), nullptr);
		ASSERT_NE(boxOf(algo, 1), nullptr);
		EXPECT_EQ(boxOf(algo, 1)->min(), min);
		// No number at all, too few numbers, and numbers that are not finite.
		for (const char* value : {"x", "1 2", "nan nan nan"})
		{
			Properties broken = tree;
			// Only max is spoiled; the valid min must not be applied on its own.
			broken.subProperties("Shot1")->subProperties("Mask")->setParam("max", std::string(value));
			LogRecorder log;
			algo.configure(&broken);
			EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Wrong type for mask min or mask max")) << value;
			ASSERT_NE(boxOf(algo, 1), nullptr);
			EXPECT_EQ(boxOf(algo, 1)->min(), min) << value;
		}
	}

	namespace
	{
		/// A mask that is no box: its configuration has no corners.
		class EverythingMask : public Mask
		{
		public:
			// Accepts every position whatever it is given, and does not derive from BoxMask, so
			// boxOf gives null for it.
			uint8_t maskValue(const Eigen::Vector3i&, const Eigen::Vector4f&) const override { return 1; }
		};
	}

	TEST_F(XRay2D3DRegistrationConfigurationTest, MaskWithoutCornersIsStoredWithoutThem)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		// Set directly on the shots, since the mask algorithm is used in these tests to make
		// boxes.
		shots->setMask(std::make_shared<EverythingMask>(), 0);
		LogRecorder log;
		const int id = algo.saveCurrentConfigurationToHistory(Phase::Optimized, "");
		EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Unable to store masks in history"));
		const XRay2D3DRegistrationHistoryEntry& entry = algo.history().back();
		EXPECT_EQ(entry.id(), id) << "the snapshot is stored all the same";
		bool useMask = false;
		// The snapshot still notes that a mask was in use, although its corners are missing.
		// Starting from false makes an absent key fail.
		EXPECT_TRUE(entry.m_shots[0].param("useMask", useMask) && useMask);
		// Loading it keeps the shot's mask (its empty "Mask" block is refused as unreadable).
		log.clear();
		EXPECT_TRUE(algo.loadHistory(id));
		EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Wrong type for mask min or mask max"));
		// The cast shows that the shot still has this class of mask and was not given a box in its
		// place.
		EXPECT_NE(dynamic_cast<EverythingMask*>(shots->mask(0).get()), nullptr);
	}

	TEST_F(XRay2D3DRegistrationConfigurationTest, LoadingTheOriginalAfterARunRestoresGeometryAndDrrs)
	{
		auto shots = Fx::makeShots(2, 90.0);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		// Moves the pose away before the algorithm is built, so the run has something to correct
		// and entry 1 records this moved pose.
		g.setIsoMatrix(moved(g.isoMatrix(), 2.0));
		// A copy, not a reference: the run changes g itself.
		const ConeBeamGeometry original = g;
		Algo algo(*shots, *s_volume);
		algo.p_numResolutionLevels = 1;
		Properties empty;
		algo.configure(&empty);
		// Renders a shot at the current pose and copies the pixels out, so later renderings cannot
		// change the vectors kept for comparison. A missing or non-float image gives an empty
		// vector.
		auto pixels = [&](int shot) {
			algo.nestedRegAlg(0).evaluate(); // sizes the DRR slots
			SharedImageSet* drr = algo.nestedRegAlg(0).computeDrr(shot);
			EXPECT_NE(drr, nullptr);
			const auto* image = drr ? dynamic_cast<const TypedImage<float>*>(drr->mem(0)) : nullptr;
			return image ? std::vector<float>(image->pointer(), image->pointer() + image->size()) : std::vector<float>{};
		};
		const std::vector<float> before0 = pixels(0), before1 = pixels(1);
		// Two empty vectors would compare equal and make the checks at the end meaningless.
		ASSERT_FALSE(before0.empty());
		algo.compute();
		ASSERT_EQ(algo.status(), 0);
		// Without a real change of pose, restoring it would prove nothing.
		ASSERT_FALSE(g.isoMatrix().isApprox(original.isoMatrix(), 1e-6)) << "the run moved the pose";
		EXPECT_NE(pixels(0), before0);
		EXPECT_TRUE(algo.loadHistory(1));
		// Exact, not approximate: the snapshot must return the very numbers, and the equal pixels
		// below depend on that.
		EXPECT_EQ(g.isoMatrix(), original.isoMatrix());
		EXPECT_EQ(g.m_pars, original.m_pars);
		EXPECT_EQ(pixels(0), before0);
		EXPECT_EQ(pixels(1), before1);
	}

	namespace
	{
		/// Cancels the given progress in its first run and leaves the start where it is.
		class CancellingOptimizer : public Optimizer
		{
		public:
			// Keeps a reference, so the Progress must live as long as execute may be called.
			explicit CancellingOptimizer(Progress& progress)
				: Optimizer(6)
				, m_progress(progress)
			{
			}
			// Cancels from inside the optimisation, so the request arrives in the middle of a run.
			// The parameters are not touched and the cost returned is a plain 0.
			double execute(double*) override
			{
				++runs;
				m_progress.cancel();
				return 0.0;
			}
			int runs = 0;

		private:
			Progress& m_progress;
		};
	}

	// Checks that a cancelled run leaves no result behind: no optimised history entry, no stored
	// transformation and no changed rendering mode.
	TEST_F(XRay2D3DRegistrationConfigurationTest, CancelledRunEndsWithStatusThree)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		Progress progress;
		algo.setProgress(&progress);
		algo.nestedRegAlg(0).p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
		auto optimizer = std::make_shared<CancellingOptimizer>(progress);
		algo.nestedRegAlg(0).setOptimizer(optimizer);
		// Taken before compute, so the entry from construction is not counted as one of the run's.
		const size_t history = algo.history().size();
		algo.compute();
		EXPECT_EQ(algo.status(), 3);
		EXPECT_EQ(optimizer->runs, 1) << "the coarse level stops after its first shot";
		// Counts the registration results kept with the volume; a cancelled run must not add one.
		EXPECT_EQ(TransformationStashDataComponent::of(*s_volume).count("xray2d3d__reg"), 0);
		// Only the initialisation entry was added; no optimised one.
		EXPECT_EQ(algo.history().size(), history + 1);
		EXPECT_EQ(algo.history().back().phase(), Phase::Initialization);
		// Checked on all three default levels, so a run that stops early must also leave the finer
		// ones in Full mode.
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(algo.nestedRegAlg(i).p_drrMode.value(), Gl2D3DRegistration::DRRMode::Full) << i;
	}
}
