/*
 * Tests how an optimisation problem combines one data term with a list of weighted, switchable
 * regularisation terms. The fixture builds small matrix-backed squared-norm terms, and Eigen
 * formulas in double give the expected value, gradient and Hessian. Around that sum the tests vary
 * the enabled flags, a frame subset, an update expression and the status a term reports, and count
 * the calls that reach a term. Further tests cover views that borrow another problem's functionals
 * and weights, and settings that are matched to terms by position.
 */
#include "ProblemTestUtils.h"

#include "host/imagemath/GlEvaluation.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <list>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ProblemTest;

namespace OptimizationProblemTest
{
	namespace
	{
		// The label names the compared quantity in a failure message, since one test may compare
		// several.
		void expectNear(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected, const char* what)
		{
			ASSERT_EQ(actual.size(), expected.size()) << what;
			for (Eigen::Index i = 0; i < actual.size(); ++i)
				EXPECT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::abs(expected[i]))) << what << " at " << i;
		}

		/// The "RegTerm" groups of a settings tree, in order.
		std::vector<const Properties*> regTermGroups(const Properties& p)
		{
			return p.subPropertiesAll("RegTerm");
		}
	}

	/// f(x) = 1/2 |A x - b|^2 + wB 1/2 |B x - c|^2 + wC 1/2 |C x - d|^2 on a six-voxel solution; every
	/// reference is formed with Eigen in double from the same matrices.
	class OptimizationProblemTest : public testing::Test
	{
	protected:
		// B's term goes in first and C's second; the tests reach them as regTerms().front() and
		// regTerms().back(), so the order matters. The functionals are new per call, so flags set
		// on one problem do not reach the next.
		std::unique_ptr<OptimizationProblem> makeProblem(float wB, float wC)
		{
			std::list<OptimizationProblem::RegTermOwning> terms;
			terms.push_back({wB, l2(*x, *c, B)});
			terms.push_back({wC, l2(*x, *d, C)});
			return std::make_unique<OptimizationProblem>(*x, l2(*x, *b, A), std::move(terms));
		}

		Eigen::VectorXd residual(const Eigen::MatrixXf& m, const SharedImageSet& y) const
		{
			return m.cast<double>() * vectorOf(*x) - vectorOf(y);
		}
		// A disabled term is expressed by passing 0 for its weight. With wB = 0.5 and wC = 0 the
		// result is the data half plus 0.25 |B x - c|^2.
		double refValue(double wB, double wC) const
		{
			return 0.5 * residual(A, *b).squaredNorm() + wB * 0.5 * residual(B, *c).squaredNorm() +
				   wC * 0.5 * residual(C, *d).squaredNorm();
		}
		Eigen::VectorXd refGradient(double wB, double wC) const
		{
			// The factor 1/2 cancels against the derivative of the square, so the weights stand
			// alone here.
			return A.cast<double>().transpose() * residual(A, *b) + wB * B.cast<double>().transpose() * residual(B, *c) +
				   wC * C.cast<double>().transpose() * residual(C, *d);
		}
		Eigen::MatrixXd refHessian(double wB, double wC) const
		{
			// For a quadratic the second derivative does not depend on x, so no residual appears.
			const Eigen::MatrixXd a = A.cast<double>(), bb = B.cast<double>(), cc = C.cast<double>();
			return a.transpose() * a + wB * bb.transpose() * bb + wC * cc.transpose() * cc;
		}

		// Must be declared before the members below, which draw from it as they are initialised in
		// this order.
		std::mt19937 rng{20261214};
		std::unique_ptr<SharedImageSet> x = randomSet(1, 3, 2, rng); // 6 unknowns
		std::unique_ptr<SharedImageSet> b = randomSet(2, 2, 2, rng); // two frames of four measurements
		std::unique_ptr<SharedImageSet> c = randomSet(1, 5, 1, rng);
		std::unique_ptr<SharedImageSet> d = randomSet(1, 4, 1, rng);
		// Rows follow the measurements of b frame by frame: 0 to 3 belong to frame 0, 4 to 7 to
		// frame 1.
		Eigen::MatrixXf A = randomMatrix(8, 6, rng);
		Eigen::MatrixXf B = randomMatrix(5, 6, rng);
		Eigen::MatrixXf C = randomMatrix(4, 6, rng);
	};

	TEST_F(OptimizationProblemTest, EnabledTermsMakeValueGradientAndHessian)
	{
		const float wB = 0.5f, wC = 2.0f;
		struct Case
		{
			bool enabledB;
			bool enabledC;
		};
		const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(testing::Message() << "B enabled " << k.enabledB << ", C enabled " << k.enabledC);
			auto problem = makeProblem(wB, wC);
			problem->regTerms().front().enabled = k.enabledB;
			problem->regTerms().back().enabled = k.enabledC;
			const double eB = k.enabledB ? wB : 0.0, eC = k.enabledC ? wC : 0.0;

			const double expected = refValue(eB, eC);
			EXPECT_NEAR(problem->eval(), expected, 1e-4 * (1.0 + std::abs(expected)));
			// Without an argument eval() takes the current solution, which is x, so the two calls
			// must agree to the last bit.
			EXPECT_EQ(problem->eval(*x), problem->eval());

			// The gradient replaces what grad held.
			auto grad = filledLike(*x, 123.0);
			ASSERT_EQ(problem->gradient(*grad), Status::Success);
			expectNear(vectorOf(*grad), refGradient(eB, eC), "gradient");

			// The Hessian as an operator: applied to a random v it is H v.
			auto v = randomSet(1, 3, 2, rng);
			auto hv = filledLike(*x, 0.0);
			const std::unique_ptr<LinearOperator> H = problem->hessian();
			ASSERT_TRUE(H);
			ASSERT_EQ(H->apply(*v, *hv), Status::Success);
			expectNear(vectorOf(*hv), refHessian(eB, eC) * vectorOf(*v), "Hessian");
		}
	}

	TEST_F(OptimizationProblemTest, TermsAreFoldedOnTheGpuWhereGradLives)
	{
		auto problem = makeProblem(0.5f, 2.0f);
		auto grad = filledLike(*x, 0.0);
		// Uploaded beforehand, because the test is about a grad that already lives on the GPU.
		ASSERT_TRUE(grad->uploadGl());
		// This count and the one below keep running, so the test looks at their growth. Two
		// enabled terms need at least 2 more; further passes for other work are allowed.
		const int before = grad->get(0)->dirtyGlCount();
		const auto drawsBefore = ImageMath::internal::assignGlCounts().rendered;
		ASSERT_EQ(problem->gradient(*grad), Status::Success);
		EXPECT_GE(grad->get(0)->dirtyGlCount(), before + 2) << "one GPU pass per term";
		EXPECT_GE(ImageMath::internal::assignGlCounts().rendered, drawsBefore + 2) << "the terms must be folded in drawn passes";
		expectNear(vectorOf(*grad), refGradient(0.5, 2.0), "gradient");
	}

	TEST_F(OptimizationProblemTest, DisabledTermIsNeverAskedWhileAZeroWeightTermIs)
	{
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({1.0f, probe(*x, *c, B)});
		terms.push_back({0.0f, probe(*x, *d, C)});
		OptimizationProblem problem(*x, l2(*x, *b, A), std::move(terms));
		// The cast is valid because probe() made these functionals. They are fetched from the
		// problem since the list was moved into it.
		auto& disabled = static_cast<ProbeL2&>(*problem.regTerms().front().functional);
		auto& zeroWeight = static_cast<ProbeL2&>(*problem.regTerms().back().functional);
		problem.regTerms().front().enabled = false;

		auto grad = filledLike(*x, 0.0);
		problem.eval();
		ASSERT_EQ(problem.gradient(*grad), Status::Success);
		problem.hessian();
		// The flag decides whether a term is asked, not the weight: a weight of 0 still costs one
		// call of each kind, while the disabled probe's sum stays 0.
		EXPECT_EQ(disabled.evals + disabled.gradients + disabled.hessians, 0);
		EXPECT_EQ(zeroWeight.evals, 1);
		EXPECT_EQ(zeroWeight.gradients, 1);
		EXPECT_EQ(zeroWeight.hessians, 1);
		// A weight of 0 contributes nothing.
		expectNear(vectorOf(*grad), refGradient(0.0, 0.0), "gradient");
	}

	TEST_F(OptimizationProblemTest, SubsetReachesTheDataTermOnlyAndAnUpdateCombinesOnce)
	{
		// Frame 1 of b only: the data gradient is A_1^T (A_1 x - b_1) with A_1 the rows of that frame, while the
		// regularisation term still sees the whole solution.
		Eigen::MatrixXf A1 = A;
		// Zeroing the first four rows here and the first four entries of b below makes frame 0's
		// residual 0, so the full-size formula yields frame 1's gradient alone.
		A1.topRows(4).setZero();
		const Eigen::VectorXd b1 = [&] {
			Eigen::VectorXd v = vectorOf(*b);
			v.head(4).setZero();
			return v;
		}();
		const Eigen::VectorXd dataSubset = A1.cast<double>().transpose() * (A1.cast<double>() * vectorOf(*x) - b1);
		// 0.5 is the weight makeProblem() gets for B below; the subset leaves this part unchanged.
		const Eigen::VectorXd regularisation = 0.5 * B.cast<double>().transpose() * residual(B, *c);
		const Selection subset(std::vector<int>{1});

		using namespace ImageMath;
		// Stands in an update for the finished gradient sum, the weighted terms included.
		const Variable var(1);
		auto grad = randomSet(1, 3, 2, rng);
		const Eigen::VectorXd before = vectorOf(*grad);
		// Refers to grad, so an update that uses g reads the values grad held before the call.
		Array<SharedImageSet> g(grad.get());
		struct Case
		{
			const char* name;
			std::shared_ptr<ExprBase> update;
			bool temporary; // the combined path forms the sum in a temporary
			std::function<Eigen::VectorXd(const Eigen::VectorXd&)> expected;
		};
		// For an entry with before = 3 and sum = 4, the four updates give 4, 1, 7 and 8. The two
		// that read grad need a temporary: writing the sum into grad first would destroy the 3
		// they still have to read.
		const Case cases[] = {
			{"none", nullptr, false, [](const Eigen::VectorXd& s) { return s; }},
			{"grad - 0.5 * Variable", (g - 0.5 * var).sharedPolyWrapper(), true,
				[&](const Eigen::VectorXd& s) { return Eigen::VectorXd(before - 0.5 * s); }},
			{"grad + Variable", (g + var).sharedPolyWrapper(), true, [&](const Eigen::VectorXd& s) { return Eigen::VectorXd(before + s); }},
			{"2 * Variable", (2.0 * var).sharedPolyWrapper(), false, [](const Eigen::VectorXd& s) { return Eigen::VectorXd(2.0 * s); }},
		};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(k.name);
			for (bool withTerm : {false, true})
			{
				SCOPED_TRACE(withTerm ? "one enabled term" : "no enabled term");
				auto problem = makeProblem(0.5f, 2.0f);
				problem->regTerms().front().enabled = withTerm;
				problem->regTerms().back().enabled = false;
				// A previous round overwrote grad, so its starting values are put back first.
				OpTest::setValues(*grad, 0, std::vector<double>(before.data(), before.data() + before.size()));
				LogRecorder rec(0);
				ASSERT_EQ(problem->gradient(*x, *grad, &subset, k.update.get()), Status::Success);
				// The weighted term is added before the update runs, so for grad - 0.5 * Variable
				// it enters the result with 0.5 * 0.5 = 0.25.
				const Eigen::VectorXd sum = withTerm ? Eigen::VectorXd(dataSubset + regularisation) : dataSubset;
				expectNear(vectorOf(*grad), k.expected(sum), "gradient");
				if (withTerm)
				{
					EXPECT_EQ(rec.contains(1, "CT.Utils", "Creating temp output."), k.temporary);
				}
				EXPECT_TRUE(grad->selection().isNone()) << "grad's selection is the caller's";
			}
		}
	}

	TEST_F(OptimizationProblemTest, FailuresStopTheGradientAndLeaveGradToTheUpdate)
	{
		using namespace ImageMath;
		auto grad = randomSet(1, 3, 2, rng);
		const Eigen::VectorXd before = vectorOf(*grad);
		Array<SharedImageSet> g(grad.get());
		// Reads both grad and the gradient, so had it run, grad would differ from before.
		const auto readsGrad = (g - 0.5 * Variable(1)).sharedPolyWrapper();

		// A failing regularisation gradient is returned; the update never runs, so grad keeps its values.
		{
			std::list<OptimizationProblem::RegTermOwning> terms;
			terms.push_back({1.0f, probe(*x, *c, B)});
			OptimizationProblem problem(*x, l2(*x, *b, A), std::move(terms));
			// The data gradient has already been formed when this status comes back; grad must not
			// show it.
			static_cast<ProbeL2&>(*problem.regTerms().front().functional).gradientStatus = Status::InvalidInput;
			EXPECT_EQ(problem.gradient(*grad, nullptr, readsGrad.get()), Status::InvalidInput);
			expectNear(vectorOf(*grad), before, "grad after a failed term");
		}
		// A failing data gradient likewise, before any term runs.
		{
			std::list<OptimizationProblem::RegTermOwning> terms;
			terms.push_back({1.0f, probe(*x, *c, B)});
			// Kept as a probe pointer long enough to set its status; the move then hands it to the
			// problem.
			auto data = probe(*x, *b, A);
			data->gradientStatus = Status::Failure;
			OptimizationProblem problem(*x, std::move(data), std::move(terms));
			EXPECT_EQ(problem.gradient(*grad, nullptr, readsGrad.get()), Status::Failure);
			// A count of 0 shows that the data gradient comes first and that its failure ends the
			// call.
			EXPECT_EQ(static_cast<ProbeL2&>(*problem.regTerms().front().functional).gradients, 0);
			expectNear(vectorOf(*grad), before, "grad after a failed data term");
		}
		// An update without its Variable would throw the gradient away: refused, grad untouched, with and
		// without enabled terms.
		for (bool withTerm : {false, true})
		{
			SCOPED_TRACE(withTerm ? "one enabled term" : "no enabled term");
			auto problem = makeProblem(1.0f, 1.0f);
			problem->regTerms().front().enabled = withTerm;
			problem->regTerms().back().enabled = false;
			const auto noVariable = (2.0 * g).sharedPolyWrapper();
			LogRecorder rec(0);
			EXPECT_NE(problem->gradient(*grad, nullptr, noVariable.get()), Status::Success);
			EXPECT_TRUE(rec.contains("No variable in expression"));
			expectNear(vectorOf(*grad), before, "grad after a refused update");
		}
	}

	TEST_F(OptimizationProblemTest, HessianPassesOnTheExceptionOfAnEnabledTermOnly)
	{
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({0.01f, probe(*x, *c, B)});
		OptimizationProblem problem(*x, l2(*x, *b, A), std::move(terms));
		static_cast<ProbeL2&>(*problem.regTerms().front().functional).throwHessian = true;
		// Caught by hand rather than with EXPECT_THROW, so the message can be compared as well.
		try
		{
			problem.hessian();
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_STREQ(e.what(), "Not implemented");
		}
		// A disabled term is not asked for its Hessian, so its exception cannot arise.
		problem.regTerms().front().enabled = false;
		EXPECT_NO_THROW(problem.hessian());
	}

	TEST_F(OptimizationProblemTest, ViewSharesWeightsAndFunctionalsButKeepsItsOwnFlags)
	{
		auto problem = makeProblem(0.5f, 2.0f);
		// Borrows the data term and copies the list of terms. An entry holds pointers to
		// functional and weight but its own enabled flag, so problem has to outlive view.
		OptimizationProblem view(problem->currentSolution(), &problem->dataTerm(), problem->regTerms());
		EXPECT_EQ(&view.currentSolution(), x.get());
		EXPECT_EQ(&view.dataTerm(), &problem->dataTerm());
		ASSERT_EQ(view.regTerms().size(), 2u);
		EXPECT_EQ(view.regTerms().front().functional, problem->regTerms().front().functional);
		EXPECT_EQ(view.regTerms().front().factor, problem->regTerms().front().factor);

		// Switching a term off in the view leaves the source problem as it was.
		view.regTerms().back().enabled = false;
		EXPECT_TRUE(problem->regTerms().back().enabled);
		EXPECT_NEAR(view.eval(), refValue(0.5, 0.0), 1e-4 * (1.0 + refValue(0.5, 0.0)));
		EXPECT_NEAR(problem->eval(), refValue(0.5, 2.0), 1e-4 * (1.0 + refValue(0.5, 2.0)));

		// A weight set through the view is the source's weight; a flag set through it is not the source's flag.
		Properties settings;
		Properties* first = settings.addSubProperties("RegTerm");
		first->setParam("factor", 3.0f);
		first->setParam("enabled", false);
		view.configure(&settings);
		EXPECT_EQ(*problem->regTerms().front().factor, 3.0f);
		EXPECT_FALSE(view.regTerms().front().enabled);
		EXPECT_TRUE(problem->regTerms().front().enabled);
	}

	TEST_F(OptimizationProblemTest, ConfigurationWritesOneGroupPerTermAndConfigureReadsThemInOrder)
	{
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({0.25f, l2(*x, *c, B)});
		terms.push_back({0.5f, l2(*x, *d, C)});
		terms.push_back({0.75f, l2(*x, *c, B)});
		OptimizationProblem problem(*x, l2(*x, *b, A), std::move(terms));
		problem.regTerms().back().enabled = false;

		Properties written;
		problem.configuration(&written);
		const Properties* data = written.subProperties("DataTerm");
		ASSERT_NE(data, nullptr);
		EXPECT_EQ(data->attributes(), (Properties::Attributes{{"label", "Data Term"}}));
		const auto groups = regTermGroups(written);
		ASSERT_EQ(groups.size(), 3u);
		const float factors[] = {0.25f, 0.5f, 0.75f};
		for (size_t i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			EXPECT_EQ(groups[i]->attributes(), (Properties::Attributes{{"label", "Regularization Term"}}));
			bool enabled = false;
			float factor = 0.f;
			ASSERT_TRUE(groups[i]->param("enabled", enabled));
			ASSERT_TRUE(groups[i]->param("factor", factor));
			EXPECT_EQ(enabled, i != 2);
			EXPECT_EQ(factor, factors[i]);
			// A term's weight is not below 0.
			EXPECT_EQ(groups[i]->paramAttributes("factor"), (Properties::Attributes{{"decimals", "8"}, {"min", "0"}}));
			EXPECT_EQ(groups[i]->paramType("enabled"), PropertiesDetail::TypeBool);
		}

		// Two groups: the third term keeps its settings; a group without "enabled" leaves the flag.
		Properties two;
		two.addSubProperties("RegTerm")->setParam("factor", 1.5f);
		Properties* second = two.addSubProperties("RegTerm");
		second->setParam("enabled", false);
		second->setParam("factor", 2.5f);
		problem.configure(&two);
		auto term = problem.regTerms().begin();
		EXPECT_TRUE(term->enabled);
		EXPECT_EQ(*term->factor, 1.5f);
		++term;
		EXPECT_FALSE(term->enabled);
		EXPECT_EQ(*term->factor, 2.5f);
		++term;
		EXPECT_FALSE(term->enabled);
		EXPECT_EQ(*term->factor, 0.75f);

		// Four groups: the surplus one is ignored; written settings read back unchanged.
		Properties four;
		// Writes the three current groups, with factors 1.5, 2.5 and 0.75, before a fourth is
		// added.
		problem.configuration(&four);
		four.addSubProperties("RegTerm")->setParam("factor", 9.0f);
		// Flag and weight are changed after the settings were written, so configure() has
		// something to restore: true and 1.5.
		problem.regTerms().front().enabled = false;
		*problem.regTerms().front().factor = 7.0f;
		problem.configure(&four);
		EXPECT_TRUE(problem.regTerms().front().enabled);
		EXPECT_EQ(*problem.regTerms().front().factor, 1.5f);
		Properties again;
		problem.configuration(&again);
		// Dropping the surplus group leaves the three that were written, so the trees can be
		// compared whole.
		four.deleteSubProperty(four.subPropertiesAll("RegTerm").back());
		EXPECT_EQ(again, four);

		// Null trees are ignored.
		problem.configure(nullptr);
		problem.configuration(nullptr);
	}

	TEST_F(OptimizationProblemTest, ViewWithoutFunctionalsFailsClearly)
	{
		// The term refers to this weight, so it has to outlive the problem.
		float weight = 1.f;
		std::list<OptimizationProblem::RegTerm> terms{{&weight, nullptr, true}};
		// The cast gives the null a type, which selects the constructor that takes a plain
		// Functional pointer.
		OptimizationProblem noData(*x, static_cast<Functional*>(nullptr), std::list<OptimizationProblem::RegTerm>());
		auto owner = makeProblem(1.f, 1.f);
		OptimizationProblem noTermFunctional(*x, &owner->dataTerm(), terms);
		for (const OptimizationProblem* problem : {&noData, &noTermFunctional})
		{
			LogRecorder rec(0);
			auto grad = filledLike(*x, 5.0);
			EXPECT_TRUE(std::isnan(problem->eval()));
			EXPECT_EQ(problem->gradient(*grad), Status::InvalidInput);
			EXPECT_THROW(problem->hessian(), std::invalid_argument);
			// One entry for each failed call: eval(), gradient() and hessian().
			EXPECT_EQ(rec.count("CT.OptimizationProblem"), 3u);
			expectNear(vectorOf(*grad), vectorOf(*filledLike(*x, 5.0)), "grad");
		}
		// Settings pass over what is missing.
		Properties p;
		noData.configuration(&p);
		EXPECT_EQ(p.subProperties("DataTerm"), nullptr);
		noData.configure(&p);
		Properties q;
		noTermFunctional.configuration(&q);
		// The weight and flag of a term exist without its functional, so its group is still
		// written.
		EXPECT_EQ(regTermGroups(q).size(), 1u);
		noTermFunctional.configure(&q);
	}
}
