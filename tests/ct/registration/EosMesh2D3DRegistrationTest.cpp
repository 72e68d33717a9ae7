// The two registrations built on the X-ray 2D/3D registration: a volume to an EOS biplanar pair, and a
// surface mesh to X-ray shots through a synthetic CT.
#include "ct/registration/Eos2D3DRegistrationAlgorithm.h"
#include "ct/registration/Mesh2D3DRegistrationAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"
#include "tests/ct/registration/SharedVolumeTest.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/Mesh.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <iostream>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace EosMesh2D3DRegistrationTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;

	namespace
	{
		/// A move of a pose by t mm along a fixed direction and the same angle in degrees about a fixed axis.
		Eigen::Matrix4d moved(const Eigen::Matrix4d& iso, double t, double degrees)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, Eigen::Vector3d(0.4, -1.0, 0.7).normalized()).toRotationMatrix();
			m.block<3, 1>(0, 3) = t * Eigen::Vector3d(0.6, 0.3, -0.74).normalized();
			return m * iso;
		}

		std::unique_ptr<SharedImageSet> imageSet(int frames, int width, int height, double spacing)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < frames; ++i)
			{
				ImageDescriptor d(PixelType::Float, width, height);
				d.setSpacing(spacing, spacing, 1.0, true);
				auto image = TypedImage<float>::create(d);
				std::fill_n(image->pointer(), image->size(), 0.0f);
				set->add(std::unique_ptr<MemImage>(std::move(image)));
			}
			set->setModality(Data::XRay);
			return set;
		}

		std::vector<float> pixels(const SharedImageSet& set, int frame)
		{
			const auto* image = dynamic_cast<const TypedImage<float>*>(set.mem(frame));
			return image ? std::vector<float>(image->pointer(), image->pointer() + image->size()) : std::vector<float>{};
		}

		/// A closed L-shaped prism (an L of 44 × 30 mm, 20 mm thick), triangles oriented outwards.
		Mesh lMesh()
		{
			const std::vector<Eigen::Vector2f> outline = {{-22, -15}, {22, -15}, {22, -1}, {-8, -1}, {-8, 15}, {-22, 15}};
			std::vector<Eigen::Vector3f> v;
			for (float z : {-10.f, 10.f})
				for (const Eigen::Vector2f& p : outline)
					v.emplace_back(p.x(), p.y(), z);
			std::vector<Eigen::Vector3i> t;
			for (int k = 1; k + 1 < 6; ++k)
			{
				t.emplace_back(6, 6 + k, 6 + k + 1); // top, seen from +z counter-clockwise
				t.emplace_back(0, k + 1, k);         // bottom
			}
			for (int i = 0; i < 6; ++i)
			{
				const int j = (i + 1) % 6;
				t.emplace_back(i, j, j + 6);
				t.emplace_back(i, j + 6, i + 6);
			}
			return Mesh(v, t, "L");
		}

		/// The exact intersection lengths of the L prism along the rays of frame i (two disjoint boxes).
		std::vector<float> lChords(const SharedImageSet& shots, int frame, int width, int height)
		{
			const Eigen::Matrix4d inverse = GeometryUtils::matrixGlToImage(shots, frame).inverse();
			std::vector<float> out(size_t(width) * size_t(height));
			for (int v = 0; v < height; ++v)
				for (int u = 0; u < width; ++u)
				{
					const double x = (u + 0.5) / width * 2.0 - 1.0, y = 1.0 - (v + 0.5) / height * 2.0;
					const Eigen::Vector4d n = inverse * Eigen::Vector4d(x, y, -1.0, 1.0), f = inverse * Eigen::Vector4d(x, y, 1.0, 1.0);
					const Eigen::Vector3d a = n.head<3>() / n.w(), b = f.head<3>() / f.w();
					out[size_t(v) * size_t(width) + size_t(u)] =
						float(Fx::boxChord(a, b, {-22, -15, -10}, {22, -1, 10}) + Fx::boxChord(a, b, {-22, -1, -10}, {-8, 15, 10}));
				}
			return out;
		}

		class EosMesh2D3DRegistrationTest : public Fx::SharedVolumeTest
		{
		};
	}

	TEST_F(EosMesh2D3DRegistrationTest, EosCompatibilityAndConversion)
	{
		auto pair = imageSet(2, 64, 40, 7.0);
		auto single = imageSet(1, 64, 40, 7.0);
		auto triple = imageSet(3, 64, 40, 7.0);
		auto small = std::make_unique<SharedImageSet>();
		{
			ImageDescriptor d(PixelType::Float, 8, 8, 8);
			d.setSpacing(4.0, 4.0, 4.0, true);
			for (int k = 0; k < 2; ++k)
			{
				auto image = TypedImage<float>::create(d);
				std::fill_n(image->pointer(), image->size(), 0.01f);
				small->add(std::unique_ptr<MemImage>(std::move(image)));
			}
			small->setModality(Data::CT);
		}
		ASSERT_EQ(small->kind(), Data::VolumeSet);
		ASSERT_EQ(s_volume->kind(), Data::Volume);

		EXPECT_TRUE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{pair.get(), s_volume}), nullptr));
		EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{single.get(), s_volume}), nullptr));
		EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{triple.get(), s_volume}), nullptr));
		EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{pair.get()}), nullptr));
		{
			// A volume set is preferred to a single volume.
			Algorithm* created = nullptr;
			ASSERT_TRUE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{s_volume, pair.get(), small.get()}), &created));
			std::unique_ptr<Algorithm> owner(created);
			auto* eos = dynamic_cast<Eos2D3DRegistrationAlgorithm*>(created);
			ASSERT_NE(eos, nullptr);
			EXPECT_EQ(eos->volumesIn(), small.get());
			small->components().remove<TransformationStashDataComponent>();
		}

		// A plain pair is cloned and given the EOS standard geometry; the pair itself stays as it was.
		{
			std::unique_ptr<SharedImageSet> kept; // outlives the algorithm once the shots are handed over
			Eos2D3DRegistrationAlgorithm eos(*pair, *s_volume);
			ASSERT_TRUE(eos.complete());
			EXPECT_EQ(pair->components().get<ConeBeamMetadata>(), nullptr);
			ASSERT_EQ(eos.numShots(), 2);
			EXPECT_NE(&eos.shotsWithGeom(), pair.get());
			EXPECT_EQ(eos.ownedShotsWithGeom(0), &eos.shotsWithGeom());
			const ConeBeamGeometry& g = eos.shotsWithGeomGeom();
			EXPECT_TRUE(g.m_useFanBeam);
			EXPECT_EQ(g.m_pars[ConeBeamGeometry::SourceDetDistance], 1300.0);
			EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::DetSizeY], 40 * 7.0);
			// Frames selected in the pair are selected in the shots.
			pair->setSelection(Selection(std::vector<int>{1}));
			EXPECT_EQ(eos.shotsWithGeom().selection().selectedIndices(), std::vector<int>{1});
			pair->setSelection(Selection(std::vector<int>{0, 1}));
			EXPECT_EQ(eos.shotsWithGeom().selection().selectedIndices(), (std::vector<int>{0, 1}));
			// Handed over, the shots still follow the pair.
			kept = eos.takeOutput().extractFirstImage();
			ASSERT_EQ(kept.get(), &eos.shotsWithGeom());
			EXPECT_TRUE(eos.takeOutput().empty());
			pair->setSelection(Selection(std::vector<int>{1}));
			EXPECT_EQ(kept->selection().selectedIndices(), std::vector<int>{1});
		}
		// A pair with a fan-beam geometry of its own keeps it.
		{
			// Pixels the pre-processing of the conversion accepts (an air value above the minimum).
			for (int i = 0; i < 2; ++i)
			{
				auto* image = static_cast<TypedImage<float>*>(pair->mem(i));
				for (size_t k = 0; k < image->size(); ++k)
					image->pointer()[k] = 100.0f + float(k % 64);
				pair->get(i)->setDirtyMem();
			}
			CT::Utils::makeConeBeamData(*pair);
			ConeBeamMetadata& metadata = ConeBeamMetadata::get(*pair);
			metadata.geometry() = ConeBeamMetadata::get(*Eos2D3DRegistrationAlgorithm::shotsFromPair(*imageSet(2, 64, 40, 7.0))).geometry();
			metadata.geometry().m_pars[ConeBeamGeometry::SourceDetDistance] = 1234.0;
			Eos2D3DRegistrationAlgorithm eos(*pair, *s_volume);
			ASSERT_TRUE(eos.complete());
			EXPECT_EQ(eos.shotsWithGeomGeom().m_pars[ConeBeamGeometry::SourceDetDistance], 1234.0);
		}
		// A pair that the conversion refuses gives no algorithm; a directly built one is incomplete.
		{
			pair->properties().setParam("geometry", std::string("1 2 3"));
			Algorithm* created = nullptr;
			EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{pair.get(), s_volume}), &created));
			EXPECT_EQ(created, nullptr);
			Eos2D3DRegistrationAlgorithm eos(*pair, *s_volume);
			EXPECT_FALSE(eos.complete());
			eos.compute();
			EXPECT_EQ(eos.status(), 2);
			Properties tree;
			eos.configuration(&tree);
			eos.configure(&tree);
			EXPECT_TRUE(eos.takeOutput().empty());
			pair->setSelection(Selection(std::vector<int>{1}));
		}
	}

	TEST_F(EosMesh2D3DRegistrationTest, EosRunRecoversTheRenderedPose)
	{
		// The pair: DRRs of the fixture volume through the EOS geometry at a known pose, by the projector of
		// a registration on a blank pair.
		auto blank = imageSet(2, 128, 80, 3.5);
		auto pair = imageSet(2, 128, 80, 3.5);
		Eigen::Matrix4d truth;
		{
			Eos2D3DRegistrationAlgorithm renderer(*blank, *s_volume);
			ASSERT_TRUE(renderer.complete());
			truth = moved(renderer.shotsWithGeomGeom().isoMatrix(), 3.0, 4.0);
			Gl2D3DRegistration& reg = renderer.nestedRegAlg(0);
			reg.evaluate(); // sizes the DRR slots
			for (int i = 0; i < 2; ++i)
			{
				SharedImageSet* drr = reg.computeDrr(i, truth, false);
				ASSERT_NE(drr, nullptr);
				const std::vector<float> values = pixels(*drr, 0);
				ASSERT_EQ(values.size(), size_t(128 * 80));
				double sum = 0.0;
				for (float v : values)
					sum += v;
				EXPECT_GT(sum, 0.0) << "the volume is in view of frame " << i;
				auto* image = static_cast<TypedImage<float>*>(pair->mem(i));
				std::copy(values.begin(), values.end(), image->pointer());
				pair->get(i)->setDirtyMem();
			}
		}
		Eos2D3DRegistrationAlgorithm eos(*pair, *s_volume);
		ASSERT_TRUE(eos.complete());
		eos.p_numResolutionLevels = 1;
		Properties none;
		eos.configure(&none);
		ConeBeamGeometry& g = eos.shotsWithGeomGeom();
		g.setIsoMatrix(moved(truth, 5.0, -3.0));
		eos.compute();
		ASSERT_EQ(eos.status(), 0);
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		std::cout << "EOS run from 5 mm, 3 deg: error " << dt << " mm, " << dr << " deg\n";
		EXPECT_LT(dt, 1.0);
		EXPECT_LT(dr, 1.0);
	}

	TEST_F(EosMesh2D3DRegistrationTest, MeshCompatibilityOutputAndStatus)
	{
		Mesh mesh = lMesh();
		ASSERT_TRUE(mesh.isValid());
		Mesh other = lMesh();
		auto shots = Fx::makeShots(2, 90.0);
		auto shots2 = Fx::makeShots(1, 0.0);
		EXPECT_TRUE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{&mesh, shots.get()}), nullptr));
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{&mesh, shots.get(), shots2.get()}), nullptr));
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{&mesh, &other}), nullptr));
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{&mesh, shots.get(), s_volume}), nullptr));
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{&mesh, s_volume}), nullptr));

		Algorithm* created = nullptr;
		ASSERT_TRUE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList(std::vector<Data*>{shots.get(), &mesh}), &created));
		std::unique_ptr<Algorithm> owner(created);
		auto& algo = dynamic_cast<Mesh2D3DRegistrationAlgorithm&>(*created);
		ASSERT_TRUE(algo.complete());
		EXPECT_EQ(&algo.regAlg().shotsWithGeom(), shots.get());
		EXPECT_EQ(&algo.regAlg().volumes(), algo.syntheticCT());
		EXPECT_EQ(algo.syntheticCTFromMeshAlgorithm().mesh(), &mesh);
		EXPECT_FALSE(algo.survivesDataDeletion(shots.get()));
		Properties empty;
		algo.configuration(&empty);
		EXPECT_TRUE(empty.empty());

		// The synthetic CT is handed over once, first; the registration keeps working on it.
		OwningDataList first = algo.takeOutput();
		ASSERT_EQ(first.size(), 1);
		std::unique_ptr<SharedImageSet> ct = first.extractFirstImage();
		EXPECT_EQ(ct.get(), algo.syntheticCT());
		EXPECT_TRUE(algo.takeOutput().empty());

		// The status is the inner registration's: shots without cone-beam metadata give an incomplete one.
		auto plain = imageSet(2, 32, 32, 1.0);
		Mesh2D3DRegistrationAlgorithm incomplete(*plain, mesh);
		EXPECT_FALSE(incomplete.complete());
		incomplete.compute();
		EXPECT_EQ(incomplete.status(), 2);
		// A mesh without triangles gives no synthetic CT and no inner registration.
		Mesh empty2;
		Mesh2D3DRegistrationAlgorithm none(*shots, empty2);
		EXPECT_EQ(none.registration(), nullptr);
		none.compute();
		EXPECT_EQ(none.status(), 2);
		EXPECT_TRUE(none.takeOutput().empty());
		s_volume->components().remove<TransformationStashDataComponent>();
	}

	TEST_F(EosMesh2D3DRegistrationTest, MeshRunRecoversThePoseOfItsProjections)
	{
		// Shots: the exact intersection lengths of the L prism along each ray at the fixture's truth pose
		// (three shots over 90 degrees; with two the optimiser stops in a side optimum of this landscape).
		Mesh mesh = lMesh();
		auto shots = Fx::makeShots(3, 90.0);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		const Eigen::Matrix4d truth = g.isoMatrix();
		for (int i = 0; i < 3; ++i)
		{
			const std::vector<float> values = lChords(*shots, i, Fx::kDetector, Fx::kDetector);
			EXPECT_GT(*std::max_element(values.begin(), values.end()), 20.0f) << "the mesh is in view of shot " << i;
			std::copy(values.begin(), values.end(), static_cast<TypedImage<float>*>(shots->mem(i))->pointer());
			shots->get(i)->setDirtyMem();
		}
		g.setIsoMatrix(moved(truth, 5.0, 3.0));
		Mesh2D3DRegistrationAlgorithm algo(*shots, mesh);
		ASSERT_TRUE(algo.complete());
		algo.compute();
		ASSERT_EQ(algo.status(), 0);
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		// The synthetic CT is bright at the surface and fades inside, unlike the chord lengths of the shots.
		std::cout << "Mesh run from 5 mm, 3 deg: error " << dt << " mm, " << dr << " deg\n";
		EXPECT_LT(dt, 1.5);
		EXPECT_LT(dr, 1.5);
	}
}
